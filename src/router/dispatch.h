// The one dispatcher behind every management request: a phone's
// rest_request, the relay's REST requests and the HTTP API all await it and
// turn its reply into their own wire form.
#pragma once

#include "async/asio.h"
#include "router/rest.h"
#include "session/session_manager.h"

namespace qv::router {

// Answers the request: the route's reply, or 404 {"error": "not_found",
// "path"} when no route matches the upper-cased method and the path as sent.
// Never fails as a whole; runs on the caller's task, which must keep
// `manager` alive until it completes.
async::Task<RestResponse> dispatch_management_request(session::SessionManager& manager, RestRequest request);

// The same answer with its body written, as phones and the relay get it:
// the list of sessions straight from the texts the store keeps (the same
// text as the route's body written out), every other body written from its
// value.
async::Task<protocol::WrittenRestResponse> dispatch_management_request_written(session::SessionManager& manager,
                                                                               RestRequest request);

}  // namespace qv::router
