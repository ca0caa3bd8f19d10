// A response of the API before it is put on the wire.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::api {

struct ApiResponse {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, such as Allow
  std::string body;
};

inline ApiResponse bare_status(unsigned status) { return ApiResponse{status, std::nullopt, {}, {}}; }

inline ApiResponse plain_text(unsigned status, std::string text) {
  return ApiResponse{status, std::string("text/plain; charset=utf-8"), {}, std::move(text)};
}

}  // namespace qv::api
