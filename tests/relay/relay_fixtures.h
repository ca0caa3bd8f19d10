// What the relay link's tests share: a sink whose sent messages can be read
// back, a pairing store with devices in every state, a running session on
// its own thread, the phones' thread, and waits for what the relay gets.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.h"
#include "async/runtime.h"
#include "core/base64.h"
#include "core/x25519.h"
#include "outbound/relay_outbound.h"
#include "pairing/pairing_context.h"
#include "pairing/pairing_store.h"
#include "relay/management_tasks.h"
#include "relay/standin_relay.h"
#include "support/temp_dir.h"

namespace qv::relay::testing {

// A sink with a channel plugged in, read back without a connection.
struct SinkTap {
  SinkTap() {
    auto [tx, rx] = async::make_channel<outbound::WsMessage>();
    receiver = std::move(rx);
    outbound::replug_relay_outbound(sink, std::move(tx));
  }
  // Everything sent since the last call, text frames parsed.
  std::vector<Json> take() {
    std::vector<Json> out;
    while (auto message = receiver.try_recv()) out.push_back(Json::parse(message->data));
    return out;
  }
  std::shared_ptr<outbound::RelayOutbound> shared = std::make_shared<outbound::RelayOutbound>();
  outbound::RelayOutbound& sink = *shared;
  async::Receiver<outbound::WsMessage> receiver;
};

// Waits, from a thread outside the runtime, until no management request of
// `tasks` runs: every reply they had is queued by then.
inline bool wait_idle(const ManagementTasks& tasks, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (tasks.running() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// pairings.json with four devices: a plain one, a revoked one, one enrolled
// for end-to-end encryption, and a second plain one.
struct PairedDevices {
  PairedDevices() {
    auto store = pairing::open_pairing_store(dir.path());
    if (!store) throw std::runtime_error(store.error().message());
    auto mint = [&](const char* name) {
      auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, name, std::nullopt);
      if (!minted) throw std::runtime_error(minted.error().message());
      return *minted;
    };
    auto plain = mint("plain phone");
    auto revoked = mint("revoked phone");
    auto enrolled = mint("enrolled phone");
    auto other = mint("other phone");
    store->devices[1].revoked = true;
    const std::vector<std::uint8_t> key(32, 7);
    if (!pairing::enable_device_e2ee(*store, enrolled.device.device_id, core::base64url_encode(key))) {
      throw std::runtime_error("enable e2ee");
    }
    if (!pairing::save_pairing_store(*store)) throw std::runtime_error("save");
    plain_credential = plain.credential;
    plain_device = plain.device.device_id;
    revoked_credential = revoked.credential;
    enrolled_credential = enrolled.credential;
    enrolled_device = enrolled.device.device_id;
    other_credential = other.credential;
    other_device = other.device.device_id;
    auto context = pairing::new_pairing_context("qv-test", dir.path());
    if (!context) throw std::runtime_error(context.error().message());
    pairing = std::move(*context);
  }

  test_support::TempDir dir;
  pairing::SharedPairingContext pairing;
  std::string plain_credential, plain_device;
  std::string revoked_credential;
  std::string enrolled_credential, enrolled_device;
  std::string other_credential, other_device;
};

// A paired device's credential, its id, and, when enrolled, its static key.
struct Device {
  std::string credential;
  std::string device_id;
  std::optional<core::X25519KeyPair> key;
};

// A device paired in the store of `data_dir`, enrolled for end-to-end
// encryption when asked.
inline Device pair_relay_device(const std::filesystem::path& data_dir, bool enrolled = false) {
  auto store = pairing::open_pairing_store(data_dir);
  if (!store) throw std::runtime_error(store.error().message());
  auto minted = pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "test phone", std::nullopt);
  if (!minted) throw std::runtime_error(minted.error().message());
  Device device{minted->credential, minted->device.device_id, std::nullopt};
  if (enrolled) {
    device.key = *core::x25519_generate();
    if (!pairing::enable_device_e2ee(*store, device.device_id, core::base64url_encode(device.key->public_key))) {
      throw std::runtime_error("enable e2ee");
    }
  }
  return device;
}

inline bool is_type(const Json& e, std::string_view type) { return e.is_object() && e.value("type", "") == type; }

// Whether `condition` came to hold within `limit`, looked at every 5 ms.
template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The test phones' connections, run on a thread of their own.
struct PhoneThread {
  PhoneThread() : guard(boost::asio::make_work_guard(context)), thread([this] { context.run(); }) {}
  ~PhoneThread() {
    guard.reset();
    context.stop();
    thread.join();
  }
  PhoneThread(const PhoneThread&) = delete;
  PhoneThread& operator=(const PhoneThread&) = delete;

  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread thread;
};

// Runs a task on the runtime from a thread of its own; get() waits for it.
template <class T>
std::future<T> start_on(async::Runtime& runtime, async::Task<T> task) {
  return std::async(std::launch::async,
                    [&runtime, task = std::move(task)]() mutable { return runtime.block_on(std::move(task)); });
}

}  // namespace qv::relay::testing
