// RestApi over the daemon's management router; apart from rest_api.cc so the
// API can be built and tested without the router's dependencies.
#include "rest_api/rest_api.h"
#include "router/dispatch.h"

namespace qv::rest_api {

RestApi::RestApi(session::SessionManager& manager)
    : dispatch_([&manager](router::RestRequest request) {
        return router::dispatch_management_request(manager, std::move(request));
      }) {}

}  // namespace qv::rest_api
