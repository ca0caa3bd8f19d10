#pragma once

// The one place that names Boost.Asio for this area; other headers include this.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// For asynchronous steps that answer with their error code instead of throwing.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace qv::async
