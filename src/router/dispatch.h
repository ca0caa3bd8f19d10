// The one dispatcher behind every management request: a phone's
// rest_request, the relay's REST requests and the HTTP API all await it and
// turn its reply into their own wire form.
#pragma once

#include "async/asio.h"
#include "async/blocking.h"
#include "router/rest.h"
#include "session/session_manager.h"

namespace qv::router {

// Answers the request: the route's reply, or 404 {"error": "not_found",
// "path"} when no route matches the upper-cased method and the path as sent.
// Never fails as a whole; runs on the caller's task, which must keep
// `manager` alive until it completes. What a route does that would hold a
// thread without suspending (listing a folder, reading or writing the
// preferences and the agents' files, sorting and writing a long list of
// sessions) runs on the blocking pool in `share`: the asking device's, so
// that one device's heavy requests hold neither the caller's thread nor
// more than its share of the pool. The default, the daemon's own share, is
// for the daemon's own requests and for tests.
async::Task<RestResponse> dispatch_management_request(session::SessionManager& manager, RestRequest request,
                                                      async::Share share = async::Share::daemon());

// The same answer with its body written, as phones and the relay get it:
// the list of sessions straight from the texts the store keeps (the same
// text as the route's body written out), every other body written from its
// value.
async::Task<protocol::WrittenRestResponse> dispatch_management_request_written(
    session::SessionManager& manager, RestRequest request, async::Share share = async::Share::daemon());

}  // namespace qv::router
