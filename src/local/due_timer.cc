#include "local/due_timer.h"

#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace qv::local {
namespace {

using Step = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

void arm(std::shared_ptr<boost::asio::steady_timer> timer, std::chrono::steady_clock::time_point due,
         std::shared_ptr<Step> step) {
  timer->expires_at(due);
  timer->async_wait([timer, step](auto) {
    if (auto later = (*step)()) arm(timer, *later, step);
  });
}

}  // namespace

void call_when_due(const async::asio::any_io_executor& executor, std::chrono::steady_clock::time_point due,
                   Step step) {
  arm(std::make_shared<boost::asio::steady_timer>(executor), due, std::make_shared<Step>(std::move(step)));
}

}  // namespace qv::local
