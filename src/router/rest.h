// A management request and its reply, and the reply bodies every route
// shares. The request is the relay's REST payload; the router never reads
// its credential (the relay link checks it before the call).
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json.h"
#include "protocol/relay_envelope.h"

namespace qv::router {

using RestRequest = protocol::RestRequest;
using RestResponse = protocol::RestResponse;

// {"error": message}
RestResponse error_reply(std::uint16_t status, std::string_view message);

// {"error": code, "message": text}
RestResponse coded_error_reply(std::uint16_t status, std::string_view code, std::string_view message);

// 404 {"error": "not_found", "path": the path as sent}
RestResponse not_found_reply(std::string_view path);

// 200 {"ok": true, <id_key>: id}
RestResponse ok_reply(std::string_view id_key, std::string_view id);

}  // namespace qv::router
