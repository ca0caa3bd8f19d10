// What travels on a live session's command channel to its driver.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "outbound/client_connection.h"
#include "protocol/client_message.h"
#include "session/waiting_bounds.h"

namespace qv::session {

namespace command {

// Each client command carries the connection it came from, from the frame
// it was read in to its last reply: its answers go to that connection, and
// to no later one that the relay gives the same id. Until its driver takes
// it, it also carries its share of what its session and its device may
// hold for later (`held`).

// Runs one prompt turn; `client` becomes the reply target.
struct Prompt {
  outbound::ClientConnection client;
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

// A set_mode or set_config_option also makes `client` the reply target.
struct SetMode {
  outbound::ClientConnection client;
  std::string mode_id;
  WaitingHold held;
};

struct SetConfigOption {
  outbound::ClientConnection client;
  std::string config_id;
  std::string value;
  WaitingHold held;
};

// Suspends the session when it is still idle once the driver gets to it.
struct IdleSuspend {};

}  // namespace command

using SessionCommand = std::variant<command::Prompt, command::SetMode, command::SetConfigOption, command::IdleSuspend>;

}  // namespace qv::session
