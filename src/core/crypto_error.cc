#include "core/crypto_error.h"

#include <openssl/err.h>

namespace qv::core {

CryptoError openssl_error(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string message(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  ERR_clear_error();
  return CryptoError{std::move(message)};
}

}  // namespace qv::core
