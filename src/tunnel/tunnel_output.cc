#include "tunnel/tunnel_output.h"

#include <array>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "tunnel/log_target.h"

namespace qv::tunnel {
namespace {

constexpr std::size_t kReadSize = 8192;
// A client writing without line ends still gets read: its text is cut into
// lines of this size.
constexpr std::size_t kMaxLine = 16384;
constexpr auto kStartupLogWindow = std::chrono::seconds(60);
constexpr std::uint64_t kMaxStartupLines = 100;

constexpr std::array<std::string_view, 10> kStartupMarkers = {
    "Registered tunnel connection", "Initial protocol", "Settings:", "precheck", "WRN",
    "ERR",                          "failed",           "error",     "retry",    "fallback"};

// Splits a pipe into lines at "\n", dropping one "\r" before it.
class LineReader {
 public:
  explicit LineReader(proc::PipeReader stream) : stream_(std::move(stream)) {}

  async::Task<std::optional<std::string>> next() {
    while (true) {
      if (auto end = pending_.find('\n'); end != std::string::npos) co_return take(end, end + 1);
      if (pending_.size() >= kMaxLine) co_return take(kMaxLine, kMaxLine);
      std::optional<std::string> chunk = co_await stream_.read_chunk(kReadSize);
      if (!chunk) break;
      pending_ += *chunk;
    }
    if (pending_.empty()) co_return std::nullopt;
    co_return take(pending_.size(), pending_.size());
  }

  // Why the stream ended, when a read failed rather than reaching its end.
  const boost::system::error_code& read_error() const { return stream_.read_error(); }

 private:
  std::string take(std::size_t length, std::size_t consumed) {
    std::string line = pending_.substr(0, length);
    pending_.erase(0, consumed);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  proc::PipeReader stream_;
  std::string pending_;
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string_view session_field(const OutputReaderContext& context) {
  return context.session_id ? std::string_view(*context.session_id) : std::string_view("-");
}

std::int64_t port_field(const OutputReaderContext& context) { return context.port ? *context.port : -1; }

// An INFO event about one line of the client's output: who and when, then
// `key` (the line or the address found in it).
void log_output_event(std::string_view message, const OutputReaderContext& context, std::string_view key,
                      std::string_view value) {
  const core::log::Field fields[] = {{"session_id", session_field(context)},
                                     {"port", port_field(context)},
                                     {"pid", context.pid},
                                     {"stream", context.stream},
                                     {"elapsed_ms", elapsed_ms(context.started_at)},
                                     {key, value}};
  core::log::event(core::log::Level::Info, kLogTarget, message, core::log::FieldList(fields));
}

}  // namespace

std::shared_ptr<const re2::RE2> compile_address_pattern() {
  std::string domain;
  for (char c : kQuickTunnelDomain) {
    if (c == '.') domain += '\\';
    domain += c;
  }
  return std::make_shared<const re2::RE2>("(https://[a-z0-9-]+\\." + domain + ")\\b");
}

std::optional<std::string> find_tunnel_address(std::string_view line, const re2::RE2& pattern) {
  std::string match;
  if (!re2::RE2::PartialMatch(line, pattern, &match)) return std::nullopt;
  // The service's own api host is printed among the client's lines and is
  // never a tunnel.
  if (match.starts_with("https://api.")) return std::nullopt;
  return match;
}

void log_cloudflared_startup_line(std::string_view line, const OutputReaderContext& context) {
  if (std::chrono::steady_clock::now() - context.started_at >= kStartupLogWindow) return;
  if (context.startup_lines->load() >= kMaxStartupLines) return;
  bool marked = false;
  for (std::string_view marker : kStartupMarkers) marked = marked || line.find(marker) != std::string_view::npos;
  if (!marked) return;
  context.startup_lines->fetch_add(1);
  log_output_event("cloudflared startup line", context, "line", line);
}

async::Task<void> drain_cloudflared_output(proc::PipeReader stream, OutputReaderContext context) {
  LineReader lines(std::move(stream));
  bool searching = true;
  while (true) {
    std::optional<std::string> raw = co_await lines.next();
    if (!raw) break;
    const std::string line = core::to_utf8_lossy(*raw);
    log_cloudflared_startup_line(line, context);
    if (searching) {
      if (auto url = find_tunnel_address(line, *context.address_pattern)) {
        log_output_event("cloudflared URL discovered", context, "url", *url);
        if (!context.address_offered->exchange(true)) context.address.send(std::move(*url));
        context.address.close();
        searching = false;
        continue;
      }
    }
    if (context.stderr_tail) context.stderr_tail->append_line(line);
  }
  const bool stdout_stream = context.stream == "stdout";
  if (const boost::system::error_code& error = lines.read_error()) {
    core::log::warn(kLogTarget, stdout_stream ? "cloudflared stdout drain error" : "cloudflared stderr drain error",
                    {{"stream", context.stream}, {"error", error.message()}});
  } else {
    core::log::debug(kLogTarget, stdout_stream ? "cloudflared stdout drained" : "cloudflared stderr drained",
                     {{"stream", context.stream}});
  }
}

}  // namespace qv::tunnel
