// Every download the program makes, run by curl and held to the same rules:
// https only (plain http to this machine alone), redirects to https only, a
// time limit, a size limit (curl's --max-filesize, and the bytes counted
// here since curl cannot always know the size before it starts), silent but
// for errors, whose words name the cause. The body reaches this process
// through a pipe and nothing of curl's output goes to the daemon's streams.
//
//   auto text = download::fetch_to_memory({.url = address, .max_time = 20s, .max_bytes = 16 << 20});
//   if (!text) log(text.error().text());  // "HTTP 404 from https://... (curl exit 22)"
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "proc/command.h"
#include "proc/error.h"

namespace qv::download {

class Cancel;

struct Request {
  std::string url;
  std::chrono::seconds max_time{0};
  std::uint64_t max_bytes = 0;
};

// Optional company for a long download.
struct Watch {
  // Called after each piece with the bytes so far and the announced size
  // (none when the server did not say).
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // When requested, curl is stopped and the download fails as interrupted.
  const Cancel* cancel = nullptr;
};

struct DownloadError {
  // curl could not be started; `words` is then empty.
  std::optional<proc::Error> start;
  // Otherwise the cause in words.
  std::string words;
  // curl's exit code, when curl ended with one.
  std::optional<int> curl_exit;
  bool interrupted = false;

  // The words, then " (curl exit N)" when curl gave a code. Not for `start`.
  std::string text() const;
};

// The curl command of a request: -fsSLN (N: each piece is passed on as it
// comes, not held in curl's buffer), --proto (=https, or =http,https for
// a loopback http address), --proto-redir =https, --max-time, --max-filesize,
// a report line on standard error (-w), the headers on standard error too
// when `headers` is set (for the announced size), then the address.
proc::Command curl_command(const Request& request, bool headers);

// The body in memory; at most `max_bytes` of it.
std::expected<std::string, DownloadError> fetch_to_memory(const Request& request, const Watch& watch = {});

// The body written to a new file at `path` (created 0600, never through a
// link, not there before); on failure the file is removed.
std::expected<void, DownloadError> fetch_to_file(const Request& request, const std::filesystem::path& path,
                                                 const Watch& watch = {});

}  // namespace qv::download
