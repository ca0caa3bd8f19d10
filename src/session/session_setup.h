// Helpers of a session's opening: storing what the agent returned, gathering
// restore failures, and finding the model and mode configuration options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/agent_surface.h"
#include "acp/protocol.h"
#include "async/asio.h"
#include "json/json.h"
#include "session/locked.h"

namespace qv::session {

// Applies the mode state and replaces the configuration options when given;
// an absent part leaves the surface's part as it was.
async::Task<void> apply_session_setup(Locked<acp::AgentSurface>& surface, std::optional<acp::SessionModeState> modes,
                                      std::optional<std::vector<acp::SessionConfigOption>> options);

// An absent text becomes the note; otherwise "; " and the note are appended.
void append_restore_error(std::optional<std::string>& text, std::string_view note);

bool is_model_config_option(const json::Json& option);
bool is_mode_config_option(const json::Json& option);
// True when "mode" is one word of the text (camel case, digits and every
// other character separate words).
bool has_mode_word(std::string_view text);

// (id, current_value) of every option holding both as strings, in order.
std::vector<std::pair<std::string, std::string>> config_option_current_values(const std::vector<json::Json>& options);
std::vector<std::pair<std::string, std::string>> config_option_current_values(const json::Json& options);

// The id of the first option the predicate accepts, when that option has a text id.
std::optional<std::string> find_option_id(const std::vector<json::Json>& options, bool (*predicate)(const json::Json&));

}  // namespace qv::session
