// Descriptors of a prompt's attachments and legacy images, recorded with the
// "user_message" history event: sizes and types, never the data.
#pragma once

#include <string>
#include <vector>

#include "json/json.h"
#include "protocol/client_message.h"

namespace qv::bridge {

// All attachments in order, then all legacy images:
//   attachment    {"id": its id or "att-{position}", "kind", "mime_type", "bytes"[, "name"]}
//   legacy image  {"id": "legacy-{position}", "kind": "image", "mime_type", "bytes"}
// "bytes" is the decoded size estimated from the base64 text's length.
std::vector<json::Json> describe_prompt_attachments(const std::vector<protocol::PromptAttachment>& attachments,
                                                    const std::vector<std::string>& images);

}  // namespace qv::bridge
