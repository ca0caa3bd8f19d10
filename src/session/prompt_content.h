// A prompt's text, attachments and legacy images as the agent's content
// blocks, and as the descriptors the "user_message" history event carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "protocol/client_message.h"

namespace qv::session {

// Text block (when the text is not empty), then one block per attachment
// (image, or an embedded text or blob resource), then one image per legacy image.
std::vector<json::Json> prompt_attachment_blocks(std::string text,
                                                 const std::vector<protocol::PromptAttachment>& attachments,
                                                 const std::vector<std::string>& images);


}  // namespace qv::session
