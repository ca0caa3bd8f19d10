// A timer whose deadline later work may move on: what it runs decides, when
// the time comes, whether it is due yet.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "async/asio.h"

namespace qv::local {

// Calls `step` on `executor` at `due`, and again at each time it returns,
// until it returns none.
void call_when_due(const async::asio::any_io_executor& executor, std::chrono::steady_clock::time_point due,
                   std::function<std::optional<std::chrono::steady_clock::time_point>()> step);

}  // namespace qv::local
