#include "quillvane-api/apis/error_handler.h"

#include "core/log.h"

namespace qv::api {

ApiResponse handle_error(const RequestParts&, const ApiFailure& failure) {
  static constexpr core::log::Span span{"handle_error"};
  // The failure carries no value, so its debug form is "()".
  core::log::event(span, core::log::Level::Error, "quillvane_api::apis", "Unhandled error: ()");
  if (failure.body) return ApiResponse{500, std::string("application/json"), {}, *failure.body};
  return bare_status(500);
}

}  // namespace qv::api
