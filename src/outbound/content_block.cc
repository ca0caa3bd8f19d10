#include "outbound/content_block.h"

namespace qv::outbound {
namespace {

using json::Json;

const std::string* text_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

void put_optional(Json& out, const char* out_key, const Json& in, const char* in_key) {
  if (const std::string* v = text_field(in, in_key)) out[out_key] = *v;
}

std::optional<Json> block_object(const Json& block) {
  const std::string* type = text_field(block, "type");
  if (!type) return std::nullopt;
  Json out = Json::object();
  if (*type == "image") {
    const std::string* data = text_field(block, "data");
    const std::string* mime = text_field(block, "mimeType");
    if (!data || !mime) return std::nullopt;
    out["type"] = "image";
    out["data"] = *data;
    out["mime_type"] = *mime;
    put_optional(out, "uri", block, "uri");
    return out;
  }
  if (*type == "audio") {
    const std::string* data = text_field(block, "data");
    const std::string* mime = text_field(block, "mimeType");
    if (!data || !mime) return std::nullopt;
    out["type"] = "audio";
    out["mime_type"] = *mime;
    out["bytes"] = estimate_base64_decoded_size(*data);
    return out;
  }
  if (*type == "resource_link") {
    const std::string* name = text_field(block, "name");
    const std::string* uri = text_field(block, "uri");
    if (!name || !uri) return std::nullopt;
    out["type"] = "resource_link";
    out["name"] = *name;
    out["uri"] = *uri;
    put_optional(out, "description", block, "description");
    put_optional(out, "mime_type", block, "mimeType");
    return out;
  }
  if (*type == "resource") {
    auto res = block.find("resource");
    if (res == block.end() || !res->is_object()) return std::nullopt;
    const std::string* uri = text_field(*res, "uri");
    if (!uri) return std::nullopt;
    out["type"] = "resource";
    out["uri"] = *uri;
    if (const std::string* text = text_field(*res, "text")) {
      out["kind"] = "text";
      out["bytes"] = static_cast<std::uint64_t>(text->size());
    } else if (const std::string* blob = text_field(*res, "blob")) {
      out["kind"] = "blob";
      out["bytes"] = estimate_base64_decoded_size(*blob);
    } else {
      return std::nullopt;
    }
    put_optional(out, "mime_type", *res, "mimeType");
    return out;
  }
  // "text", and kinds this system does not know.
  return std::nullopt;
}

}  // namespace

std::uint64_t estimate_base64_decoded_size(std::string_view text) {
  std::uint64_t n = text.size();
  if (n < 4) return 0;
  std::uint64_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
  return (n / 4) * 3 - pad;
}

std::optional<json::Json> content_block_message(std::string_view session_id, const json::Json& block) {
  if (!block.is_object()) return std::nullopt;
  auto object = block_object(block);
  if (!object) return std::nullopt;
  Json message = Json::object();
  message["t"] = "content_block";
  message["session_id"] = std::string(session_id);
  message["block"] = std::move(*object);
  return message;
}

std::pair<std::string, std::string> split_data_url(std::string_view image) {
  if (image.starts_with("data:")) {
    std::string_view rest = image.substr(5);
    auto comma = rest.find(',');
    if (comma != std::string_view::npos) {
      std::string_view header = rest.substr(0, comma);
      std::string_view media = header.substr(0, header.find(';'));
      return {std::string(media), std::string(rest.substr(comma + 1))};
    }
  }
  return {"image/jpeg", std::string(image)};
}

}  // namespace qv::outbound
