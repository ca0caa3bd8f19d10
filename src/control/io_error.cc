#include "control/io_error.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace qv::control {
namespace {

IoKind kind_of_errno(int value) {
  switch (value) {
    case ENOENT: return IoKind::NotFound;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EAGAIN: return IoKind::WouldBlock;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EADDRINUSE: return IoKind::AddressInUse;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

}  // namespace

IoError io_error_from(const std::error_code& code) {
  const IoKind kind = code.category() == std::generic_category() || code.category() == std::system_category()
                          ? kind_of_errno(code.value())
                          : IoKind::Other;
  return {kind, code.message()};
}

IoError io_error_from(const boost::system::error_code& code) {
  if (code == boost::asio::error::eof) return {IoKind::UnexpectedEof, code.message()};
  const IoKind kind = code.category() == boost::system::system_category() ||
                              code.category() == boost::system::generic_category()
                          ? kind_of_errno(code.value())
                          : IoKind::Other;
  return {kind, code.message()};
}

IoError io_error_from_errno(int error_number) {
  return io_error_from(std::error_code(error_number, std::generic_category()));
}

}  // namespace qv::control
