#include "quillvane-api/apis/error_handler.h"

#include "core/log.h"

namespace qv::api {

ApiResponse handle_error(const RequestParts&, const ApiFailure&) {
  static constexpr core::log::Span span{"handle_error"};
  // The failure carries no value, so its debug form is "()".
  core::log::event(span, core::log::Level::Error, "quillvane_api::apis", "Unhandled error: ()");
  return bare_status(500);
}

}  // namespace qv::api
