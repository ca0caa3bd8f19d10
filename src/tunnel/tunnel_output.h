// The two readers of a tunnel client's output. Each reads its stream to the
// end, so the client never blocks on a full pipe: it offers the first public
// address it finds to the start, logs selected start-up lines, and (standard
// error only) keeps the tail for failure texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "async/asio.h"
#include "async/channel.h"
#include "proc/pipe.h"
#include "tunnel/stderr_tail.h"

namespace qv::tunnel {

// The quick-tunnel service's domain: public addresses are https://<label>.<domain>.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

// https://, a label of a-z, 0-9 and "-", ".", the domain, a word boundary.
std::shared_ptr<const re2::RE2> compile_address_pattern();

// The leftmost address in the line; none when there is none or it is the
// service's own api host.
std::optional<std::string> find_tunnel_address(std::string_view line, const re2::RE2& pattern);

// What both readers of one client share, and what each is told about it.
struct OutputReaderContext {
  std::string stream;  // "stdout" or "stderr"
  std::optional<std::string> session_id;
  std::optional<std::uint16_t> port;
  std::uint32_t pid = 0;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<std::atomic<std::uint64_t>> startup_lines;
  std::shared_ptr<const re2::RE2> address_pattern;
  // The first offer wins; later ones, or any after the start gave up, are dropped.
  std::shared_ptr<std::atomic<bool>> address_offered;
  async::Sender<std::string> address;
  // Standard error only.
  std::shared_ptr<StderrTail> stderr_tail;
};

// Reads the stream line by line (8 KiB reads; a line without an end is cut
// every 16 KiB) until it ends, decoding each line lossily.
async::Task<void> drain_cloudflared_output(proc::PipeReader stream, OutputReaderContext context);

// Logs INFO "cloudflared startup line" for a line holding one of the marker
// texts, during the first 60 s and for at most about 100 lines.
void log_cloudflared_startup_line(std::string_view line, const OutputReaderContext& context);

}  // namespace qv::tunnel
