// A JSON-RPC 2.0 error object, as an agent sends it or as this client answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qv::acp {

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<qv::json::Json> data;

  static constexpr int kParseError = -32700;
  static constexpr int kInvalidRequest = -32600;
  static constexpr int kMethodNotFound = -32601;
  static constexpr int kInvalidParams = -32602;
  static constexpr int kInternalError = -32603;

  static RpcError internal(std::optional<qv::json::Json> data = std::nullopt);
  static RpcError method_not_found(std::string_view method);
  static RpcError invalid_params(std::string_view detail);

  // The message, then ": " and the data when there is any (a text datum as
  // it is, anything else as compact JSON).
  std::string text() const;
  // {"code", "message"[, "data"]}
  qv::json::Json to_json() const;
  // Reads an error object; one that does not fit becomes an internal error
  // carrying the object as its data.
  static RpcError from_json(const qv::json::Json& j);
};

}  // namespace qv::acp
