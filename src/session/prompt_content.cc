#include "session/prompt_content.h"

#include <algorithm>

#include "core/base64.h"
#include "core/utf8.h"
#include "outbound/content_block.h"

namespace qv::session {

std::vector<json::Json> prompt_attachment_blocks(std::string text,
                                                 const std::vector<protocol::PromptAttachment>& attachments,
                                                 const std::vector<std::string>& images) {
  std::vector<json::Json> blocks;
  if (!text.empty()) blocks.push_back(json::Json{{"type", "text"}, {"text", std::move(text)}});
  for (const auto& a : attachments) {
    if (a.kind == "image") {
      blocks.push_back(json::Json{{"type", "image"}, {"data", a.data}, {"mimeType", a.mime_type}});
      continue;
    }
    std::string uri = "attachment://" + (a.name ? *a.name : std::string("file"));
    json::Json contents{{"uri", std::move(uri)}, {"mimeType", a.mime_type}};
    auto decoded = core::base64_decode(a.data);
    std::string_view bytes;
    if (decoded) bytes = std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (decoded && bytes.find('\0') == std::string_view::npos && core::is_valid_utf8(bytes)) {
      contents["text"] = std::string(bytes);
    } else {
      contents["blob"] = a.data;
    }
    blocks.push_back(json::Json{{"type", "resource"}, {"resource", std::move(contents)}});
  }
  for (const auto& image : images) {
    auto [mime, data] = outbound::split_data_url(image);
    blocks.push_back(json::Json{{"type", "image"}, {"data", std::move(data)}, {"mimeType", std::move(mime)}});
  }
  return blocks;
}

}  // namespace qv::session
