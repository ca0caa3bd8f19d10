// The executor a strand runs its work on: the runtime's own, with no order of
// its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

#include "async/asio.h"

namespace qv::async {

// A strand made on a strand's executor is a strand of a strand: every
// handler then queues twice. Unwraps as many levels as there are.
inline asio::any_io_executor strand_base(asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      asio::any_io_executor inner = s->get_inner_executor();
      ex = std::move(inner);
    } else if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

}  // namespace qv::async
