// Loggable forms of read errors for messages that may carry secrets.
#pragma once

#include <string>

#include "json/error.h"

namespace qv::protocol {

// The error's kind, expectation and position, with every quoted piece of
// input and the field path (it may name a map key of the input) taken out:
// a credential, key or ciphertext given with the wrong type must not reach
// the log. Safe for any message; meant for auth, e2ee_* and enc, and for
// anything read before its tag is known.
std::string loggable_error_text(const json::ReadError& e);

}  // namespace qv::protocol
