#include "outbound/relay_outbound.h"

#include "core/log.h"

namespace qv::outbound {

void RelayOutbound::replug(WsSender sender, PlugOptions options) {
  std::optional<WsSender> old;
  {
    std::lock_guard lock(sender_mutex_);
    old = std::exchange(sender_, std::move(sender));
    plug_ = std::move(options);
  }
  // The old sender is released outside the lock; its channel ends once no sender is left.
  old.reset();
  std::uint64_t dropped = dropped_.exchange(0);
  if (dropped != 0) {
    core::log::debug("quillvane::session", "relay outbound replugged; frames dropped while disconnected",
                     {{"dropped", dropped}});
  }
}

void RelayOutbound::unplug() {
  std::optional<WsSender> old;
  PlugOptions plug;
  std::lock_guard lock(sender_mutex_);
  old = std::exchange(sender_, std::nullopt);
  plug = std::exchange(plug_, {});
}

void RelayOutbound::set_e2ee_channels(std::shared_ptr<E2eeSealer> sealer) {
  std::shared_ptr<E2eeSealer> old;
  std::lock_guard lock(e2ee_mutex_);
  old = std::exchange(e2ee_channels_, std::move(sealer));
}

std::uint64_t RelayOutbound::admission_of(std::string_view client_id) {
  std::shared_ptr<E2eeSealer> sealer;
  {
    std::lock_guard lock(e2ee_mutex_);
    sealer = e2ee_channels_;
  }
  return sealer ? sealer->admission_of(client_id) : 0;
}

ClientConnection RelayOutbound::connection_of(std::string_view client_id) {
  return ClientConnection{std::string(client_id), admission_of(client_id)};
}

DeliveryCheck RelayOutbound::delivery_check() {
  std::lock_guard lock(e2ee_mutex_);
  return DeliveryCheck(e2ee_channels_);
}

bool RelayOutbound::is_connected() const {
  std::lock_guard lock(sender_mutex_);
  return sender_.has_value();
}

void RelayOutbound::send(WsMessage message) {
  std::lock_guard lock(sender_mutex_);
  if (!sender_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::shared_ptr<E2eeSealer> sealer;
  {
    std::lock_guard e2ee(e2ee_mutex_);
    sealer = e2ee_channels_;
  }
  // Decided and sealed under the sender lock, so sealed frames for one client
  // enter the channel in the order of their counters.
  if (sealer) {
    std::optional<WsMessage> prepared = sealer->prepare(std::move(message));
    if (!prepared) {
      // Withheld on purpose (the client is not admitted): not a loss of the connection.
      withheld_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    message = std::move(*prepared);
  }
  if (plug_.backlog && !plug_.backlog->admit(message.data.size())) {
    // The connection is given up: what it still holds will never be written.
    dropped_.fetch_add(1 + plug_.backlog->messages(), std::memory_order_relaxed);
    sender_.reset();
    plug_ = {};
    return;
  }
  if (!sender_->send(std::move(message))) {
    sender_.reset();
    plug_ = {};
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qv::outbound
