#include "relay/client_lines.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/strand_base.h"
#include "core/log.h"
#include "relay/log_target.h"

namespace qv::relay {

bool ClientLines::link_full_locked(std::size_t bytes) const {
  if (link_.frames == 0) return false;
  return link_.frames >= limits_.link_frames || link_.bytes + bytes > limits_.link_bytes;
}

async::Task<void> ClientLines::message(std::string client_id, std::string device, json::Json payload,
                                       std::uint64_t sent, std::size_t bytes) {
  const async::asio::any_io_executor executor = async::strand_base(co_await async::asio::this_coro::executor);
  std::unique_lock lock(mutex_);
  if (stopped_) co_return;
  on_link_.insert(client_id);
  if (refused_.contains(client_id)) co_return;
  const Count& own = devices_[device];
  if (own.frames > 0 && (own.frames >= limits_.device_frames || own.bytes + bytes > limits_.device_bytes)) {
    const Count held = own;
    refused_.insert(client_id);
    lock.unlock();
    core::log::warn(kLogTarget, "relay client's device has too much waiting in its connections' lines; closing",
                    {{"client_id", client_id},
                     {"frames", held.frames},
                     {"bytes", held.bytes},
                     {"max_frames", limits_.device_frames},
                     {"max_bytes", limits_.device_bytes}});
    close_(client_id);
    co_return;
  }
  // Only this frame waits here: the link reads nothing meanwhile, so no
  // device's count can grow, and the device's bound still holds after.
  while (link_full_locked(bytes) && !stopped_) {
    link_waits_ = true;
    const std::uint64_t seen = room_.generation();
    lock.unlock();
    co_await room_.notified_since(seen);
    lock.lock();
  }
  if (stopped_) co_return;
  Count& count = devices_[device];
  ++count.frames;
  count.bytes += bytes;
  ++link_.frames;
  link_.bytes += bytes;
  LineItem item{.kind = LineItem::Kind::Message,
                .client_id = client_id,
                .payload = std::move(payload),
                .sent = sent,
                .detached = false};
  Held held{.item = std::move(item), .device = std::move(device), .bytes = bytes};
  const bool starts = push_locked(client_id, std::move(held));
  lock.unlock();
  if (starts) start(executor, std::move(client_id));
}

async::Task<void> ClientLines::disconnect(std::string client_id) {
  const async::asio::any_io_executor executor = async::strand_base(co_await async::asio::this_coro::executor);
  bool starts = false;
  {
    std::lock_guard lock(mutex_);
    on_link_.erase(client_id);
    starts = end_locked(client_id);
  }
  if (starts) start(executor, std::move(client_id));
}

async::Task<ClientLines::LinkEnd> ClientLines::end_link() {
  LinkEnd ended;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& client_id : on_link_) {
      if (lines_.contains(client_id)) {
        end_locked(client_id);
        ended.busy.push_back(client_id);
      } else {
        refused_.erase(client_id);
        ended.idle.push_back(client_id);
      }
    }
    on_link_.clear();
  }
  co_return ended;
}

bool ClientLines::end_locked(const std::string& client_id) {
  // What comes after the end is another connection's, with the id again.
  refused_.erase(client_id);
  if (auto line = lines_.find(client_id); line != lines_.end()) {
    for (Held& held : line->second.items) held.item.detached = true;
  }
  LineItem end{.kind = LineItem::Kind::End, .client_id = client_id, .payload = {}, .sent = 0, .detached = true};
  return push_locked(client_id, Held{.item = std::move(end), .device = {}, .bytes = 0});
}

bool ClientLines::push_locked(const std::string& client_id, Held held) {
  if (stopped_) return false;
  auto [line, idle] = lines_.try_emplace(client_id);
  line->second.items.push_back(std::move(held));
  return idle;
}

void ClientLines::start(const async::asio::any_io_executor& executor, std::string client_id) {
  // Outside the lock: a task may start running inline here.
  async::spawn(executor, run(shared_from_this(), std::move(client_id)));
}

void ClientLines::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [client_id, line] : lines_) line.items.clear();
    devices_.clear();
    link_ = {};
  }
  room_.notify_all();
}

async::Task<void> ClientLines::until_idle() {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      if (lines_.empty()) co_return;
      seen = idle_.generation();
    }
    co_await idle_.notified_since(seen);
  }
}

std::optional<LineItem> ClientLines::take(const std::string& client_id) {
  bool room = false;
  std::optional<LineItem> item;
  {
    std::unique_lock lock(mutex_);
    auto line = lines_.find(client_id);
    if (line->second.items.empty()) {
      lines_.erase(line);
      const bool idle = lines_.empty();
      lock.unlock();
      if (idle) idle_.notify_all();
      return std::nullopt;
    }
    Held held = std::move(line->second.items.front());
    line->second.items.pop_front();
    if (held.item.kind == LineItem::Kind::Message) {
      auto count = devices_.find(held.device);
      --count->second.frames;
      count->second.bytes -= held.bytes;
      if (count->second.frames == 0) devices_.erase(count);
      --link_.frames;
      link_.bytes -= held.bytes;
      room = std::exchange(link_waits_, false);
    }
    item = std::move(held.item);
  }
  if (room) room_.notify_all();
  return item;
}

async::Task<void> ClientLines::run(std::shared_ptr<ClientLines> self, std::string client_id) {
  const async::asio::any_io_executor executor = co_await async::asio::this_coro::executor;
  for (;;) {
    // Never on the thread that started the line (the link's: a task starts
    // inline where it can), and other lines go first between two items: a
    // connection whose messages are handled without waiting never keeps a
    // thread.
    co_await async::asio::post(executor, async::asio::use_awaitable);
    std::optional<LineItem> item = self->take(client_id);
    if (!item) co_return;
    // One item's failure is that item's: the line goes on, or it would
    // hold its connection's every later message.
    try {
      co_await self->handle_(std::move(*item));
    } catch (const std::exception& e) {
      core::log::error(kLogTarget, "relay client message failed", {{"client_id", client_id}, {"error", e.what()}});
    }
  }
}

std::size_t ClientLines::held() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, line] : lines_) n += line.items.size();
  return n;
}

std::size_t ClientLines::lines() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::size_t ClientLines::held_for(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto count = devices_.find(device);
  return count == devices_.end() ? 0 : count->second.frames;
}

}  // namespace qv::relay
