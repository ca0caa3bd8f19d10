// A response of the API before it is put on the wire.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::api {

struct ApiResponse {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, such as Allow
  std::string body;
  // Or, when not empty, the body as segments of texts kept alive by
  // `body_owner`, written out as they are (a long list is never copied
  // into one text).
  std::vector<std::string_view> body_segments;
  std::shared_ptr<const void> body_owner;

  std::size_t body_size() const {
    if (body_segments.empty()) return body.size();
    std::size_t size = 0;
    for (std::string_view segment : body_segments) size += segment.size();
    return size;
  }
};

inline ApiResponse bare_status(unsigned status) { return ApiResponse{status, std::nullopt, {}, {}}; }

inline ApiResponse plain_text(unsigned status, std::string text) {
  return ApiResponse{status, std::string("text/plain; charset=utf-8"), {}, std::move(text)};
}

}  // namespace qv::api
