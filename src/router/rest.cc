#include "router/rest.h"

namespace qv::router {

RestResponse error_reply(std::uint16_t status, std::string_view message) {
  json::Json body = json::Json::object();
  body["error"] = message;
  return {status, std::move(body)};
}

RestResponse coded_error_reply(std::uint16_t status, std::string_view code, std::string_view message) {
  RestResponse reply = error_reply(status, code);
  reply.body["message"] = message;
  return reply;
}

RestResponse not_found_reply(std::string_view path) {
  RestResponse reply = error_reply(404, "not_found");
  reply.body["path"] = path;
  return reply;
}

RestResponse ok_reply(std::string_view id_key, std::string_view id) {
  json::Json body = json::Json::object();
  body["ok"] = true;
  body[std::string(id_key)] = id;
  return {200, std::move(body)};
}

}  // namespace qv::router
