#include "control/e2ee_command.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <utility>
#include <variant>

#include "control/console.h"
#include "control/qr_text.h"
#include "core/utf8.h"

namespace qv::control {
namespace {

namespace we = protocol::wire_event;
using std::chrono::seconds;

constexpr std::string_view kSetupFailed = "e2ee setup failed: ";
constexpr std::string_view kStatusFailed = "e2ee status failed: ";
constexpr std::string_view kRotateFailed = "e2ee rotate failed: ";

int fail(std::string_view prefix, std::string_view text) {
  (void)write_out(stderr, std::string(prefix) + std::string(text) + "\n");
  return 1;
}

int written_or_failed(const std::expected<void, IoError>& written, std::string_view prefix) {
  return written ? 0 : fail(prefix, written.error().message());
}

// The one answer of kind E to `cmd`, or the text of what went wrong: the
// request's error, the sentence of an "error" event, or a reply of another kind.
template <class E>
std::expected<E, std::string> answer_of(LocalIpcClient& client, std::string_view cmd) {
  auto event = control_request_with_deadline(client, cmd);
  if (!event) return std::unexpected(event.error().message());
  if (auto* answer = std::get_if<E>(&*event)) return std::move(*answer);
  if (auto* error = std::get_if<we::Error>(&*event)) return std::unexpected(pairing_error_text(error->reason));
  return std::unexpected(std::string("unexpected daemon reply"));
}

std::optional<we::E2eeStatus> ask_status(std::string_view label, std::string_view prefix,
                                         const std::optional<std::filesystem::path>& metadata_path) {
  auto client = open_control_channel(label, metadata_path);
  if (!client) return std::nullopt;
  auto status = answer_of<we::E2eeStatus>(*client, "e2ee_status");
  if (!status) {
    fail(prefix, status.error());
    return std::nullopt;
  }
  return std::move(*status);
}

std::string status_text(const we::E2eeStatus& status) {
  std::string text = status.identity_fingerprint
                         ? "\n  E2EE identity: " + *status.identity_fingerprint + "\n"
                         : std::string("\n  E2EE identity: none yet — run `quillvane e2ee` to create it\n");
  if (status.devices.empty()) return text + "  No paired devices.\n\n";
  text += "  Devices:\n";
  for (const protocol::E2eeDeviceStatus& device : status.devices) {
    text += "    " + device.device_name + " (" + device.device_id + ") · " +
            (device.e2ee ? "🔒 end-to-end encrypted" : "🔓 not encrypted") + "\n";
  }
  return text + "\n";
}

// Asked only on a console; a redirected standard input goes on without asking.
bool confirm_rotation() {
  if (::isatty(STDIN_FILENO) != 1) return true;
  if (!write_out(stdout, "\n  Rotate the E2EE identity? [y/N] ")) return false;
  std::string answer;
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), stdin) != nullptr) {
    answer += chunk.data();
    if (answer.ends_with('\n')) break;
  }
  return is_rotation_confirmed(answer);
}

}  // namespace

std::expected<protocol::WireEvent, IoError> control_request_with_deadline(LocalIpcClient& client, std::string_view cmd,
                                                                          std::chrono::steady_clock::duration limit) {
  if (auto sent = client.write_request({.cmd = std::string(cmd), .local = false}); !sent) {
    return std::unexpected(sent.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto read = set_control_read_timeout(client, seconds(1));
    if (!read) return std::unexpected(read.error());
    if (read->kind == ControlReadKind::Closed) return std::unexpected(IoError{IoKind::Other, "the daemon closed the control channel"});
    if (read->kind == ControlReadKind::Line) {
      const std::string_view line = core::trim_unicode_whitespace(read->line);
      if (line.empty()) continue;
      if (auto event = protocol::read_wire_event(line)) return std::move(*event);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(IoError{IoKind::Other, "the daemon did not answer in time"});
    }
  }
}

std::string format_verification_words(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    text += (i % 4 == 0 ? "    " : "  ") + words[i];
    if (i % 4 == 3 || i + 1 == words.size()) text += "\n";
  }
  return text + "\n";
}

std::string e2ee_enrollment_block(std::string_view url) {
  std::string text = "\n  Enable end-to-end encryption\n\n  Scan this QR with QuillVane:\n\n";
  if (auto qr = render_qr_text(url)) text += *qr + "\n";
  return text + "\n  Scan from QuillVane app → Settings → Security\n";
}

bool is_rotation_confirmed(std::string_view answer) {
  const std::string_view trimmed = core::trim_unicode_whitespace(answer);
  return trimmed == "y" || trimmed == "Y" || trimmed == "yes" || trimmed == "Yes";
}

int cmd_e2ee(const std::optional<std::filesystem::path>& metadata_path) {
  auto client = open_control_channel("quillvane e2ee", metadata_path);
  if (!client) return 1;
  if (auto sent = client->write_request({.cmd = "e2ee", .local = false}); !sent) {
    return fail(kSetupFailed, sent.error().message());
  }
  const bool terminal = stdout_is_terminal();
  std::optional<std::string> remembered_expiry;
  auto finish = [&](std::string text) {
    if (auto ended = finish_waiting_line(stdout, terminal, remembered_expiry); !ended) {
      return fail(kSetupFailed, ended.error().message());
    }
    return written_or_failed(write_out(stdout, text), kSetupFailed);
  };
  for (;;) {
    auto read = set_control_read_timeout(*client, seconds(1));
    if (!read) return fail(kSetupFailed, read.error().message());
    if (read->kind == ControlReadKind::Closed) return 0;
    if (read->kind == ControlReadKind::TimedOut) {
      if (terminal && remembered_expiry) {
        if (written_or_failed(write_out(stdout, countdown_refresh(*remembered_expiry)), kSetupFailed) != 0) return 1;
      }
      continue;
    }
    const std::string_view line = core::trim_unicode_whitespace(read->line);
    if (line.empty()) continue;
    auto event = protocol::read_wire_event(line);
    if (!event) continue;
    if (auto* ready = std::get_if<we::E2eeReady>(&*event)) {
      const std::string text = e2ee_enrollment_block(ready->url) + "\n" + waiting_text(ready->expires_at);
      if (written_or_failed(write_out(stdout, text), kSetupFailed) != 0) return 1;
      remembered_expiry = ready->expires_at;
    } else if (auto* enrolled = std::get_if<we::E2eeEnrolled>(&*event)) {
      return finish("  ✓ End-to-end encryption enabled for " + enrolled->device_name + "\n\n" +
                    format_verification_words(enrolled->fingerprint) + "  Verify these words match your phone.\n\n");
    } else if (std::holds_alternative<we::Expired>(*event)) {
      return finish("  ✗ The code expired before a phone scanned it. Run `quillvane e2ee` to try again.\n\n");
    } else if (auto* error = std::get_if<we::Error>(&*event)) {
      return fail(kSetupFailed, pairing_error_text(error->reason));
    }
  }
}

int cmd_e2ee_status(const std::optional<std::filesystem::path>& metadata_path) {
  auto status = ask_status("quillvane e2ee status", kStatusFailed, metadata_path);
  if (!status) return 1;
  return written_or_failed(write_out(stdout, status_text(*status)), kStatusFailed);
}

int cmd_e2ee_rotate(const std::optional<std::filesystem::path>& metadata_path) {
  constexpr std::string_view kLabel = "quillvane e2ee rotate";
  auto status = ask_status(kLabel, kRotateFailed, metadata_path);
  if (!status) return 1;
  std::string text = "\n  Rotating mints a NEW encryption identity for this machine.\n";
  std::string names;
  for (const protocol::E2eeDeviceStatus& device : status->devices) {
    if (device.e2ee) names += "    · " + device.device_name + "\n";
  }
  text += names.empty() ? std::string("  No phones are end-to-end encrypted yet.\n")
                        : "  Every end-to-end encrypted phone must scan a fresh `quillvane e2ee` QR:\n" + names;
  if (written_or_failed(write_out(stdout, text), kRotateFailed) != 0) return 1;
  if (!confirm_rotation()) return written_or_failed(write_out(stdout, "  Cancelled — nothing changed.\n\n"), kRotateFailed);

  auto client = open_control_channel(kLabel, metadata_path);
  if (!client) return 1;
  auto rotated = answer_of<we::E2eeRotated>(*client, "e2ee_rotate");
  if (!rotated) return fail(kRotateFailed, rotated.error());
  return written_or_failed(write_out(stdout,
                                     "\n  ✓ New E2EE identity minted.\n"
                                     "  Run `quillvane e2ee` and re-scan on each phone to re-encrypt.\n\n"),
                           kRotateFailed);
}

}  // namespace qv::control
