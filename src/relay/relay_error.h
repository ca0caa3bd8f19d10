// Why a relay connection ended badly: a fixed context ("relay connect failed"
// or "relay read error") with the underlying failure below it.
#pragma once

#include <string>

namespace qv::relay {

struct RelayLinkError {
  std::string context;
  std::string cause;
  // The whole chain, for the run's own failure text.
  std::string message() const { return cause.empty() ? context : context + ": " + cause; }
};

inline constexpr char kConnectFailed[] = "relay connect failed";
inline constexpr char kReadError[] = "relay read error";

}  // namespace qv::relay
