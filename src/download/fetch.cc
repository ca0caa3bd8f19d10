#include "download/fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/ascii.h"
#include "core/fd.h"
#include "download/address.h"
#include "download/cancel.h"
#include "download/curl_failure.h"
#include "download/size_text.h"
#include "proc/spawn.h"

namespace qv::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReportTag = "qv-download-report ";
// After the transfer, whatever its outcome: the last status, a proxy's answer
// to the tunnel request (000 without a proxy) and the address the transfer
// ended at, on a line of its own on standard error.
// curl reads the "\\n" escapes itself, so the argument stays one line.
constexpr const char* kWriteOut = "%{stderr}\\nqv-download-report %{http_code} %{http_connect} %{url_effective}\\n";
// Longer lines of curl's standard error are cut; none that is read is that long.
constexpr std::size_t kMaxLine = 16 * 1024;

std::string os_text(int error) { return std::system_category().message(error); }

template <typename T>
std::optional<T> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first word of `text` as a status (none for 000 or no number), taken off
// `text` with the space after it.
std::optional<unsigned> status_word(std::string_view& text) {
  const std::size_t space = text.find(' ');
  auto status = number<unsigned>(text.substr(0, space));
  text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  return status && *status != 0 ? status : std::nullopt;
}

// curl's standard error, read a line at a time: its error text, the report
// line, and (when asked for) the response headers with the announced size.
class ErrorLines {
 public:
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      partial_.append(piece.substr(0, kMaxLine - std::min(kMaxLine, partial_.size())));
      if (end == std::string_view::npos) return;
      line(partial_);
      partial_.clear();
      bytes.remove_prefix(end + 1);
    }
  }
  void finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
  }

  CurlReport report;
  std::optional<std::uint64_t> announced_size;

 private:
  void line(std::string_view text) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    constexpr std::string_view kLength = "content-length:";
    if (text.starts_with(kReportTag)) {
      text.remove_prefix(kReportTag.size());
      report.http_status = status_word(text);
      report.proxy_status = status_word(text);
      report.effective_url = std::string(text);
    } else if (text.starts_with("curl: (")) {
      const std::size_t close = text.find(") ");
      report.message = close == std::string_view::npos ? text : text.substr(close + 2);
    } else if (text.starts_with("HTTP/")) {
      announced_size.reset();  // a new response: a redirect's size is not the file's
    } else if (text.size() > kLength.size() && core::ascii_iequals(text.substr(0, kLength.size()), kLength)) {
      announced_size = number<std::uint64_t>(text.substr(kLength.size()));
    }
  }

  std::string partial_;
};

// Takes each piece of the body; an error text ends the download.
using Sink = std::function<std::optional<std::string>(std::string_view)>;

std::expected<void, DownloadError> run_curl(const Request& request, const Watch& watch, const Sink& sink) {
  if (!is_allowed_address(request.url)) {
    return std::unexpected(DownloadError{.words = "address is not https: " + request.url});
  }
  if (watch.cancel && watch.cancel->requested()) {
    return std::unexpected(DownloadError{.words = "interrupted", .interrupted = true});
  }
  auto spawned = proc::spawn_process(curl_command(request, static_cast<bool>(watch.on_progress)));
  if (!spawned) return std::unexpected(DownloadError{.start = std::move(spawned.error())});

  ErrorLines errors;
  std::uint64_t received = 0;
  bool too_large = false;
  bool cancelled = false;
  std::optional<std::string> sink_error;
  // curl leads a process group of its own.
  auto stop_curl = [pid = spawned->pid] { ::kill(-pid, SIGKILL); };

  std::array<pollfd, 3> fds{pollfd{spawned->out.get(), POLLIN, 0}, pollfd{spawned->err.get(), POLLIN, 0},
                            pollfd{watch.cancel ? watch.cancel->fd() : -1, POLLIN, 0}};
  std::array<char, 64 * 1024> buffer;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      stop_curl();
      sink_error = "cannot wait for curl: " + os_text(errno);
      break;
    }
    if (fds[2].revents != 0) {
      cancelled = true;
      fds[2].fd = -1;
      stop_curl();
    }
    // Standard error first: the headers there announce the size of the body.
    for (int stream : {1, 0}) {
      if (fds[stream].revents == 0) continue;
      const ssize_t n = ::read(fds[stream].fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[stream].fd = -1;
        continue;
      }
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      if (stream == 1) {
        errors.feed(piece);
        continue;
      }
      // What comes after a failure is read and dropped until curl is gone.
      if (too_large || cancelled || sink_error) continue;
      if (piece.size() > request.max_bytes - received) {
        too_large = true;
        stop_curl();
        continue;
      }
      received += piece.size();
      if ((sink_error = sink(piece))) {
        stop_curl();
        continue;
      }
      if (watch.on_progress) watch.on_progress(received, errors.announced_size);
    }
  }
  errors.finish();
  const proc::ExitStatus status = proc::wait_blocking(spawned->pid);

  if (cancelled) return std::unexpected(DownloadError{.words = "interrupted", .interrupted = true});
  if (too_large) return std::unexpected(DownloadError{.words = "file larger than " + size_text(request.max_bytes)});
  if (sink_error) return std::unexpected(DownloadError{.words = std::move(*sink_error)});
  if (status.signal != 0) {
    return std::unexpected(DownloadError{.words = "curl ended by signal " + std::to_string(status.signal)});
  }
  if (status.code != 0) {
    errors.report.exit_code = status.code;
    return std::unexpected(DownloadError{
        .words = curl_failure_words(errors.report, request.url, request.max_time, request.max_bytes),
        .curl_exit = status.code});
  }
  return {};
}

}  // namespace

std::string DownloadError::text() const {
  if (!curl_exit) return words;
  return words + " (curl exit " + std::to_string(*curl_exit) + ")";
}

proc::Command curl_command(const Request& request, bool headers) {
  proc::Command curl;
  curl.argv = {"curl",
               "-fsSLN",
               "--proto",
               is_loopback_http_address(request.url) ? "=http,https" : "=https",
               "--proto-redir",
               "=https",
               "--max-time",
               std::to_string(request.max_time.count()),
               "--max-filesize",
               std::to_string(request.max_bytes),
               "-w",
               kWriteOut};
  if (headers) curl.argv.insert(curl.argv.end(), {"-D", "/dev/stderr"});
  curl.argv.push_back(request.url);
  curl.in = proc::Stdio::null;
  curl.out = proc::Stdio::pipe;
  curl.err = proc::Stdio::pipe;
  return curl;
}

std::expected<std::string, DownloadError> fetch_to_memory(const Request& request, const Watch& watch) {
  std::string body;
  auto fetched = run_curl(request, watch, [&](std::string_view piece) -> std::optional<std::string> {
    body.append(piece);
    return std::nullopt;
  });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::expected<void, DownloadError> fetch_to_file(const Request& request, const fs::path& path, const Watch& watch) {
  core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(DownloadError{.words = "cannot write " + path.string() + ": " + os_text(errno)});
  auto fetched = run_curl(request, watch, [&](std::string_view piece) -> std::optional<std::string> {
    if (core::write_all(file.get(), piece)) return std::nullopt;
    return "cannot write " + path.string() + ": " + os_text(errno);
  });
  if (fetched && file.close() != 0) {
    fetched = std::unexpected(DownloadError{.words = "cannot write " + path.string() + ": " + os_text(errno)});
  }
  if (!fetched) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return fetched;
}

}  // namespace qv::download
