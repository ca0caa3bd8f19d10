#pragma once

#include <string>
#include <string_view>

namespace qv::core {

struct CryptoError {
  std::string message;
};

// Builds an error from `what` and the last entry of OpenSSL's error queue
// (clearing the queue so it cannot leak into a later, unrelated report).
CryptoError openssl_error(std::string_view what);

}  // namespace qv::core
