// A sink plugged into a channel whose messages the test reads back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/channel.h"
#include "json/json.h"
#include "outbound/relay_outbound.h"

namespace qv::outbound::testing {

struct PluggedSink {
  PluggedSink() {
    auto [tx, rx] = async::make_channel<WsMessage>();
    receiver = std::move(rx);
    replug_relay_outbound(*sink, std::move(tx));
  }

  // Every message queued so far, in order.
  std::vector<WsMessage> drain() {
    std::vector<WsMessage> out;
    while (auto m = receiver.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // The payloads of the queued envelopes, in order.
  std::vector<json::Json> payloads() {
    std::vector<json::Json> out;
    for (auto& m : drain()) out.push_back(json::Json::parse(m.data).at("payload"));
    return out;
  }

  std::shared_ptr<RelayOutbound> sink = std::make_shared<RelayOutbound>();
  async::Receiver<WsMessage> receiver;
};

}  // namespace qv::outbound::testing
