// The control channel's input and output failures: a kind that callers
// branch on and the text that is shown or logged.
#pragma once

#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace qv::control {

enum class IoKind {
  NotFound,
  TimedOut,
  InvalidData,
  InvalidInput,
  AddressInUse,
  PermissionDenied,
  UnexpectedEof,
  WouldBlock,
  ConnectionReset,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  const std::string& message() const { return text; }
};

// An operating-system error with its own text, its kind taken from the code.
IoError io_error_from(const std::error_code& code);
IoError io_error_from(const boost::system::error_code& code);
IoError io_error_from_errno(int error_number);

}  // namespace qv::control
