// What travels on a live session's command channel to its driver.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "outbound/sender.h"
#include "protocol/client_message.h"
#include "session/waiting_bounds.h"

namespace qv::session {

namespace command {

// Each client command carries its sender, from the frame it was read in to
// its last reply: its answers go to its connection, and to no later one
// that the relay gives the same id; its device is charged for what it
// holds while it waits; its stamp decides whom the session's turn goes to.
// While it waits (in the session's line, or queued behind what its driver
// carries out), it also carries its share of what its session and its
// device may hold for later (`held`).

// Runs one prompt turn; its connection becomes the reply target.
struct Prompt {
  outbound::Sender from;
  std::string text;
  std::vector<std::string> images;
  std::vector<protocol::PromptAttachment> attachments;
  // Handed back once already by a launch whose agent left before the prompt
  // reached it: it is not handed back again.
  bool handed_back = false;
  // Its "user_message" is in the history already (and was sent): the turn
  // goes on from there.
  bool recorded = false;
  WaitingHold held;
};

// A set_mode or set_config_option also moves the reply target to its connection.
struct SetMode {
  outbound::Sender from;
  std::string mode_id;
  WaitingHold held;
};

struct SetConfigOption {
  outbound::Sender from;
  std::string config_id;
  std::string value;
  WaitingHold held;
};

// Suspends the session when it is still idle once the driver gets to it.
struct IdleSuspend {};

}  // namespace command

using SessionCommand = std::variant<command::Prompt, command::SetMode, command::SetConfigOption, command::IdleSuspend>;

// The sender of a client's command; none for the idle reaper's.
inline const outbound::Sender* sender_of(const SessionCommand& command) {
  return std::visit(
      [](const auto& c) -> const outbound::Sender* {
        if constexpr (requires { c.from; }) {
          return &c.from;
        } else {
          return nullptr;
        }
      },
      command);
}

}  // namespace qv::session
