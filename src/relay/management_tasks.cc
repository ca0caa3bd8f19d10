#include "relay/management_tasks.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/strand_base.h"
#include "core/log.h"
#include "json/json.h"
#include "json/writer.h"
#include "relay/log_target.h"

namespace qv::relay {

protocol::WrittenRestResponse busy_reply(std::size_t limit) {
  json::Json body = json::Json::object();
  body["error"] = "busy";
  body["message"] = std::to_string(limit) + " management requests are running; send it again once one is answered";
  return protocol::written_rest_response({503, std::move(body)});
}

async::Task<void> ManagementTasks::start(protocol::RestRequest request, ManagementAnswer answer) {
  if (running_.fetch_add(1) >= limit_) {
    running_.fetch_sub(1);
    core::log::debug(kLogTarget, "management request refused: too many running", {{"limit", limit_}});
    answer(*sink_, busy_reply(limit_));
    co_return;
  }
  Place place(shared_from_this());
  const async::asio::any_io_executor current = co_await async::asio::this_coro::executor;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(answering_);
    generation = generation_;
  }
  async::spawn(async::strand_base(current), run(std::move(place), std::move(request), std::move(answer), generation));
}

async::Task<void> ManagementTasks::run(Place place, protocol::RestRequest request, ManagementAnswer answer,
                                       std::uint64_t generation) {
  ManagementTasks& tasks = place.tasks();
  protocol::WrittenRestResponse reply = co_await tasks.dispatch_(std::move(request));
  // Handed on before the place is given back: once none runs, every reply is out.
  std::lock_guard lock(tasks.answering_);
  if (tasks.generation_ == generation) answer(*tasks.sink_, std::move(reply));
}

}  // namespace qv::relay
