// What travels on a live session's command channel to its driver.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "protocol/client_message.h"

namespace qv::session {

namespace command {

// Runs one prompt turn; client_id becomes the reply target.
struct Prompt {
  std::string client_id;
  std::string text;
  std::vector<std::string> images;
  std::vector<protocol::PromptAttachment> attachments;
  // Handed back once already by a launch whose agent left before the prompt
  // reached it: it is not handed back again.
  bool handed_back = false;
  // Its "user_message" is in the history already (and was sent): the turn
  // goes on from there.
  bool recorded = false;
};

struct SetMode {
  std::string client_id;
  std::string mode_id;
};

struct SetConfigOption {
  std::string client_id;
  std::string config_id;
  std::string value;
};

// Suspends the session when it is still idle once the driver gets to it.
struct IdleSuspend {};

}  // namespace command

using SessionCommand = std::variant<command::Prompt, command::SetMode, command::SetConfigOption, command::IdleSuspend>;

}  // namespace qv::session
