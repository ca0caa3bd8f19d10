#include "acp/rpc_error.h"

#include <utility>

#include "json/writer.h"

namespace qv::acp {

using qv::json::Json;

RpcError RpcError::internal(std::optional<Json> data) {
  return RpcError{kInternalError, "Internal error", std::move(data)};
}

RpcError RpcError::method_not_found(std::string_view method) {
  return RpcError{kMethodNotFound, "Method not found", Json(method)};
}

RpcError RpcError::invalid_params(std::string_view detail) {
  return RpcError{kInvalidParams, "Invalid params", Json(detail)};
}

std::string RpcError::text() const {
  if (!data || data->is_null()) return message;
  if (data->is_string()) return message + ": " + data->get<std::string>();
  return message + ": " + qv::json::dump(*data);
}

Json RpcError::to_json() const {
  Json out{{"code", code}, {"message", message}};
  if (data) out["data"] = *data;
  return out;
}

RpcError RpcError::from_json(const Json& j) {
  if (j.is_object()) {
    auto code = j.find("code");
    auto message = j.find("message");
    if (code != j.end() && code->is_number_integer() && message != j.end() && message->is_string()) {
      RpcError out{code->get<int>(), message->get<std::string>(), std::nullopt};
      if (auto data = j.find("data"); data != j.end()) out.data = *data;
      return out;
    }
  }
  return internal(j);
}

}  // namespace qv::acp
