#include "outbound/relay_outbound.h"

#include "core/log.h"

namespace qv::outbound {

void RelayOutbound::replug(WsSender sender) {
  std::optional<WsSender> old;
  {
    std::lock_guard lock(sender_mutex_);
    old = std::exchange(sender_, std::move(sender));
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
  std::lock_guard lock(sender_mutex_);
  old = std::exchange(sender_, std::nullopt);
}

void RelayOutbound::set_e2ee_channels(std::shared_ptr<E2eeSealer> sealer) {
  std::shared_ptr<E2eeSealer> old;
  std::lock_guard lock(e2ee_mutex_);
  old = std::exchange(e2ee_channels_, std::move(sealer));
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
  // Sealing and the push both happen under the sender lock, so sealed frames
  // for one client enter the channel in the order they were sealed.
  if (sealer) {
    std::optional<WsMessage> sealed = sealer->seal_or_withhold(std::move(message));
    if (!sealed) return;  // withheld on purpose: not a loss of the connection
    message = std::move(*sealed);
  }
  if (!sender_->send(std::move(message))) {
    sender_.reset();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qv::outbound
