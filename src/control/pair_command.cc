#include "control/pair_command.h"

#include <cstdio>
#include <string>
#include <variant>

#include "control/console.h"
#include "control/messages.h"
#include "control/pair_card.h"
#include "core/utf8.h"
#include "protocol/wire_event.h"

namespace qv::control {
namespace {

namespace we = protocol::wire_event;

// How one conversation ends, or that it goes on.
enum class Step { Continue, Succeeded, Failed };

class PairConversation {
 public:
  PairConversation(bool json, bool terminal) : json_(json), terminal_(terminal) {}

  // Renders one event. A failure's text is left in `failure_`.
  Step on_event(const protocol::WireEvent& event) {
    return std::visit(
        [&](const auto& e) -> Step {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, we::Pending>) {
            return pending(e);
          } else if constexpr (std::is_same_v<E, we::Accepted>) {
            return accepted(e);
          } else if constexpr (std::is_same_v<E, we::Expired>) {
            return expired(e);
          } else if constexpr (std::is_same_v<E, we::Error>) {
            return error(e);
          } else {
            return Step::Continue;  // not part of a pairing
          }
        },
        event);
  }

  // After a silent second: the countdown moves on.
  Step on_silence() {
    if (json_ || !terminal_ || !remembered_expiry_) return Step::Continue;
    return out(countdown_refresh(*remembered_expiry_));
  }

  Step fail(std::string text) {
    failure_ = std::move(text);
    return Step::Failed;
  }
  const std::string& failure() const { return failure_; }

 private:
  Step out(std::string_view text) {
    if (auto written = write_out(stdout, text); !written) return fail(written.error().message());
    return Step::Continue;
  }
  Step end(Step step) { return step == Step::Failed ? step : Step::Succeeded; }

  Step pending(const we::Pending& e) {
    if (json_) return out(pending_json_line(e.code, e.lan_addr, e.relay_origin, e.expires_at) + "\n");
    const Step step = out(print_pairing_card(e.code, e.lan_addr, e.relay_origin) + "\n" + waiting_text(e.expires_at));
    remembered_expiry_ = e.expires_at;
    return step;
  }

  Step accepted(const we::Accepted& e) {
    if (json_) return end(out("{\"event\":\"accepted\"}\n"));
    if (auto written = finish_waiting_line(stdout, terminal_, remembered_expiry_); !written) {
      return fail(written.error().message());
    }
    std::string text = "  ✓ Connected: " + e.device_name + " · " + e.machine_name + "\n\n";
    if (terminal_) text += "  Next: run `quillvane e2ee` to end-to-end encrypt this pairing.\n\n";
    return end(out(text));
  }

  Step expired(const we::Expired& e) {
    if (json_) return end(out(serialize_wire_event(e) + "\n"));
    if (auto written = finish_waiting_line(stdout, terminal_, remembered_expiry_); !written) {
      return fail(written.error().message());
    }
    return end(out(e.reason == "ttl" ? std::string("  ✗ Pairing code expired. Run `quillvane pair` again.\n\n")
                                     : "  ✗ Pairing ended (" + pairing_error_text(e.reason) +
                                           "). Run `quillvane pair` again.\n\n"));
  }

  Step error(const we::Error& e) {
    if (json_) {
      if (out(serialize_wire_event(e) + "\n") == Step::Failed) return Step::Failed;
    }
    return fail(pairing_error_text(e.reason));
  }

  const bool json_;
  const bool terminal_;
  std::optional<std::string> remembered_expiry_;
  std::string failure_;
};

}  // namespace

bool cmd_pair(bool local, bool json, const std::optional<std::filesystem::path>& metadata_path) {
  auto client = open_control_channel(local ? "quillvane pair --local" : "quillvane pair", metadata_path);
  if (!client) return false;
  auto report = [](const std::string& text) {
    (void)write_out(stderr, "pairing failed: " + text + "\n");
    return false;
  };
  if (auto sent = client->write_request({.cmd = "pair", .local = local}); !sent) return report(sent.error().message());

  PairConversation conversation(json, !json && stdout_is_terminal());
  for (;;) {
    auto read = set_control_read_timeout(*client, std::chrono::seconds(1));
    if (!read) return report(read.error().message());
    Step step = Step::Continue;
    switch (read->kind) {
      case ControlReadKind::Closed: return true;
      case ControlReadKind::TimedOut: step = conversation.on_silence(); break;
      case ControlReadKind::Line: {
        const std::string_view line = core::trim_unicode_whitespace(read->line);
        if (line.empty()) break;
        auto event = protocol::read_wire_event(line);
        if (!event) break;  // not an event: skipped without a word
        step = conversation.on_event(*event);
        break;
      }
    }
    if (step == Step::Succeeded) return true;
    if (step == Step::Failed) return report(conversation.failure());
  }
}

}  // namespace qv::control
