// The error hook: every failed API operation is answered here.
#pragma once

#include "quillvane-api/apis/api.h"
#include "quillvane-api/server/response.h"

namespace qv::api {

// Logs "Unhandled error: ()" and answers 500 with no header and an empty
// body, or with the failure's JSON body when it carries one.
ApiResponse handle_error(const RequestParts& parts, const ApiFailure& failure);

}  // namespace qv::api
