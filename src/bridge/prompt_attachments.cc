#include "bridge/prompt_attachments.h"

#include "outbound/content_block.h"

namespace qv::bridge {

std::vector<json::Json> describe_prompt_attachments(const std::vector<protocol::PromptAttachment>& attachments,
                                                    const std::vector<std::string>& images) {
  std::vector<json::Json> out;
  out.reserve(attachments.size() + images.size());
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& a = attachments[i];
    json::Json d = json::Json::object();
    d["id"] = a.id ? *a.id : "att-" + std::to_string(i);
    d["kind"] = a.kind;
    d["mime_type"] = a.mime_type;
    d["bytes"] = outbound::estimate_base64_decoded_size(a.data);
    if (a.name) d["name"] = *a.name;
    out.push_back(std::move(d));
  }
  for (std::size_t j = 0; j < images.size(); ++j) {
    auto [media_type, payload] = outbound::split_data_url(images[j]);
    json::Json d = json::Json::object();
    d["id"] = "legacy-" + std::to_string(j);
    d["kind"] = "image";
    d["mime_type"] = std::move(media_type);
    d["bytes"] = outbound::estimate_base64_decoded_size(payload);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv::bridge
