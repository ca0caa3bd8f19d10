// "content_block" messages: what a client is told of an agent's non-text
// content (images, audio, resource links, embedded resources). Text travels
// as chunks instead, so a text block gives no message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.h"

namespace qv::outbound {

// The decoded size of a base64 text, estimated from its length and trailing
// "=" (at most two counted); 0 below 4 bytes. Nothing is decoded or checked.
std::uint64_t estimate_base64_decoded_size(std::string_view text);

// {"t":"content_block","session_id","block"} for one protocol content block
// (its wire JSON). Absent for a text block, for an unknown block type, and for
// a block that lacks a field its type requires.
//   image          {"type","data","mime_type"[,"uri"]}
//   audio          {"type","mime_type","bytes"}
//   resource_link  {"type","name","uri"[,"description"][,"mime_type"]}
//   resource       {"type","uri","kind":"text"|"blob","bytes"[,"mime_type"]}
std::optional<json::Json> content_block_message(std::string_view session_id, const json::Json& block);

// A legacy prompt image: "data:<media type>[;...],<payload>" splits into the
// media type (possibly empty) and the payload; any other text is the payload
// whole with "image/jpeg".
std::pair<std::string, std::string> split_data_url(std::string_view image);

}  // namespace qv::outbound
