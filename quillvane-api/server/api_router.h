// The API router: 17 paths, 19 operations, each answered through the same
// request pipeline (extraction, credential header, validation on the
// blocking pool, the API call, the reply written on the blocking pool).
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "quillvane-api/apis/api.h"
#include "quillvane-api/server/response.h"

namespace qv::api {

// Bodies larger than this are refused with 413 as soon as they pass it.
inline constexpr std::size_t kBodyLimit = 2'097'152;

struct BodyReadError {
  bool too_large = false;
  std::string text;  // the transport's error text otherwise
};

// Where the body step reads the request body from; it is read only by the
// three operations that take one, after their content-type check.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, failing as soon as more than `limit` bytes have arrived.
  virtual async::Task<std::expected<std::string, BodyReadError>> read_body(std::size_t limit) = 0;
};

using RequestHeader = boost::beast::http::request_header<>;

class ApiRouter {
 public:
  explicit ApiRouter(std::shared_ptr<Api> api) : api_(std::move(api)) {}

  // The response to one request, HEAD answered as GET (the caller leaves
  // the body out). 404 and 405 never reach the API.
  async::Task<ApiResponse> serve(const RequestHeader& request, BodySource& body) const;

 private:
  std::shared_ptr<Api> api_;
};

ApiRouter build_api_router(std::shared_ptr<Api> api);

// The path and query a request names: an absolute-form target
// ("http://host:port/path?query", as a client speaking through a proxy
// sends it) gives its path ("/" when empty) and query; any other target is
// taken as it stands.
std::string origin_form(std::string_view target);

// The request pipeline's parts, for tests and fuzzing.
// The {id} segment percent-decoded; an error text when it is not UTF-8.
std::expected<std::string, std::string> decode_path_id(std::string_view segment);
// Content-Type accepted by the body step: application/json or a +json suffix.
bool is_json_content_type(std::string_view value);
// A Host header value that reads as a URI authority.
bool is_valid_authority(std::string_view value);

}  // namespace qv::api
