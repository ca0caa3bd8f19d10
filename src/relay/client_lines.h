// The phone connections of the relay link, each with a line of its own.
//
// The link reads the relay's frames one at a time and puts each phone's into
// its connection's line (keyed by the relay's client id); it never waits for
// one to be handled. Each line's items are handled one at a time, in the
// order the link read them, by a task of its own on the runtime, which runs
// while the line holds anything and gives way between two items; lines run
// beside each other and beside the link. The end of a connection (the
// relay's notice) joins the tail of its line, so what the phone sent before
// it left is carried out first, and so does the end of the link itself for
// every connection it carried.
//
//   auto lines = std::make_shared<ClientLines>(handle, close_client);
//   co_await lines->message(client_id, device, std::move(payload), sent, bytes);   // a phone's frame
//   co_await lines->disconnect(client_id);                                        // its end
//   std::vector<std::string> idle = co_await lines->end_link();                   // the link's end
//
// What the lines hold is bounded: per paired device, over all its
// connections (`device_frames`, `device_bytes`), and for the whole link
// (`link_frames`, `link_bytes`); the item being handled counts no more. A
// frame is always taken when nothing of its kind is held, whatever its size.
// Past the link's bound the link waits for room before it reads on (the
// relay's frames wait in its socket); past a device's bound only that device
// is refused: the frame is dropped, its connection is closed, and whatever
// else that connection sends is dropped until its end reaches the line (a
// sealed frame carries a counter that allows no gap, so a connection that
// lost one cannot go on anyway). Neither is ever met by an ordinary app.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "async/asio.h"
#include "async/notifier.h"
#include "json/json.h"
#include "relay/relay_connection.h"

namespace qv::relay {

struct LineLimits {
  std::size_t device_frames = 1024;
  std::size_t device_bytes = kReadLimitBytes;
  std::size_t link_frames = 8192;
  std::size_t link_bytes = std::size_t{128} << 20;
};

// One item of a connection's line.
struct LineItem {
  enum class Kind {
    Message,  // a frame's payload, still to be read as a client message
    End,      // the connection ended (the relay's notice, or the link's end)
  };
  Kind kind = Kind::Message;
  std::string client_id;
  json::Json payload;
  // When the daemon received it (the run's arrival order).
  std::uint64_t sent = 0;
  // Its connection had already ended when it was handled: carried out, but
  // whatever it answers goes nowhere.
  bool detached = false;
};

class ClientLines : public std::enable_shared_from_this<ClientLines> {
 public:
  // Handles one item; awaited before the line's next.
  using Handle = std::function<async::Task<void>(LineItem item)>;
  // Asks the relay to close a connection refused past its device's bound.
  using Close = std::function<void(const std::string& client_id)>;

  ClientLines(Handle handle, Close close, LineLimits limits = {})
      : handle_(std::move(handle)), close_(std::move(close)), limits_(limits) {}
  ClientLines(const ClientLines&) = delete;
  ClientLines& operator=(const ClientLines&) = delete;

  // A frame of `client_id`, whose device (for the bound) is `device`, of
  // `bytes` as read: joins its line, after waiting for room in the link's.
  // Dropped (and its connection refused) past the device's bound, or after
  // such a refusal until the connection's end.
  async::Task<void> message(std::string client_id, std::string device, json::Json payload, std::uint64_t sent,
                            std::size_t bytes);

  // The connection ended: its end joins the tail of its line, and what the
  // line holds before it is handled detached.
  async::Task<void> disconnect(std::string client_id);

  // The link ended: the end of every connection it carried joins its line,
  // as disconnect does, where the line still holds something, and those
  // connections' ids are returned in `busy`; the others (`idle`) hold
  // nothing and are the caller's to end at once.
  struct LinkEnd {
    std::vector<std::string> busy;
    std::vector<std::string> idle;
  };
  async::Task<LinkEnd> end_link();

  // The run stops: what the lines hold is dropped unhandled, and nothing
  // joins a line from now on; the item each line is handling goes on.
  void stop();
  // Returns once no line is handling anything.
  async::Task<void> until_idle();

  // Items held in lines, not yet taken (the one being handled is not
  // counted); lines running; what one device holds.
  std::size_t held() const;
  std::size_t lines() const;
  std::size_t held_for(const std::string& device) const;
  const LineLimits& limits() const { return limits_; }

 private:
  struct Held {
    LineItem item;
    std::string device;  // whose bound it counts against (none for an end)
    std::size_t bytes = 0;
  };
  struct Line {
    std::deque<Held> items;
  };
  struct Count {
    std::size_t frames = 0;
    std::size_t bytes = 0;
  };

  // Appends to the client's line; true when the line was idle, and its task
  // is then the caller's to start once the lock is let go.
  bool push_locked(const std::string& client_id, Held held);
  // Ends the connection in its line (see disconnect); as push_locked.
  bool end_locked(const std::string& client_id);
  void start(const async::asio::any_io_executor& executor, std::string client_id);
  // The line's next item, its counts released; none (and the line goes)
  // when it holds nothing.
  std::optional<LineItem> take(const std::string& client_id);
  bool link_full_locked(std::size_t bytes) const;
  static async::Task<void> run(std::shared_ptr<ClientLines> self, std::string client_id);

  const Handle handle_;
  const Close close_;
  const LineLimits limits_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Line> lines_;
  std::unordered_map<std::string, Count> devices_;
  Count link_;
  // Connections that sent something on this link and have not ended.
  std::unordered_set<std::string> on_link_;
  // Connections refused past their device's bound, until their end.
  std::unordered_set<std::string> refused_;
  // The link waits for room; woken as items are taken.
  bool link_waits_ = false;
  async::Notifier room_;
  bool stopped_ = false;
  // Woken as the last line goes.
  async::Notifier idle_;
};

}  // namespace qv::relay
