#include "control/console.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "control/local_ipc_metadata.h"
#include "core/time.h"

namespace qv::control {

std::optional<LocalIpcClient> open_control_channel(std::string_view command_label,
                                                   const std::optional<std::filesystem::path>& metadata_path) {
  auto client = connect_local_ipc(metadata_path);
  if (client) return std::move(*client);
  const std::string message = "Couldn't reach the QuillVane daemon — it isn't running, or its local IPC metadata at " +
                              describe_local_ipc_metadata_path(metadata_path) +
                              " is stale.\nStart the daemon first, then run `" + std::string(command_label) +
                              "` again.\n";
  (void)write_out(stderr, message);
  return std::nullopt;
}

std::string pairing_error_text(std::string_view reason) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTexts = {{
      {"ttl", "the code expired"},
      {"attempts", "too many wrong attempts"},
      {"rejected", "the request was declined"},
      {"code_alloc", "the daemon couldn't allocate a code"},
      {"bad_request", "the daemon rejected the request"},
      {"e2ee_identity", "the daemon's E2EE identity file is unusable — see the daemon log"},
      {"daemon_offline", "the machine went offline"},
      {"e2ee_unavailable", "this daemon has no usable config directory for E2EE"},
      {"relay_unreachable", "the daemon can't reach the relay"},
      {"relay_mode_daemon", "this daemon runs in relay mode — run `quillvane pair` without --local"},
      {"e2ee_rotate_failed", "the daemon could not write a new E2EE identity"},
  }};
  for (const auto& [code, text] : kTexts) {
    if (code == reason) return std::string(text);
  }
  std::string text(reason);
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

std::string expiry_text(std::string_view expires_at, std::chrono::system_clock::time_point now) {
  auto when = core::parse_rfc3339(expires_at);
  if (!when) return "Expires soon";
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*when - now).count();
  if (left <= 0) return "Expired";
  const auto seconds = left % 60;
  return "Expires in " + std::to_string(left / 60) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

std::string waiting_text(std::string_view expires_at) {
  return "  " + expiry_text(expires_at) + "\n\n  Waiting for your phone…";
}

std::string countdown_refresh(std::string_view expires_at) { return "\x1b[2A\r\x1b[0J" + waiting_text(expires_at); }

std::expected<void, IoError> write_out(std::FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    const int error = errno;
    std::clearerr(out);
    return std::unexpected(io_error_from_errno(error != 0 ? error : EIO));
  }
  return {};
}

std::expected<void, IoError> finish_waiting_line(std::FILE* out, bool stdout_is_terminal,
                                                 const std::optional<std::string>& remembered_expiry) {
  return write_out(out, remembered_expiry && stdout_is_terminal ? "\n\n" : "\n");
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace qv::control
