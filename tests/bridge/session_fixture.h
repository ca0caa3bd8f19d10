// One session's client state wired to a plugged sink, for driving the
// callbacks directly or through a real agent connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "bridge/session_client.h"
#include "outbound/sink_fixture.h"

namespace qv::bridge::testing {

struct SessionFixture {
  explicit SessionFixture(std::string session_id = "s1", std::string target = "c1") {
    reply_target->value = {std::move(target)};
    client = std::make_shared<SessionAcpClient>(SessionAcpClient{
        std::move(session_id),
        out.sink,
        registry,
        std::make_shared<Locked<acp::AgentSurface>>(),
        history,
        std::make_shared<std::atomic<std::uint64_t>>(0),
    });
  }

  // History events so far (not locked, nor the slots below: only between callbacks).
  const std::vector<json::Json>& events() const { return history->events; }

  outbound::testing::PluggedSink out;
  std::shared_ptr<PermissionRegistry> registry = std::make_shared<PermissionRegistry>();
  std::shared_ptr<HistoryLog> history = std::make_shared<HistoryLog>();
  std::shared_ptr<Locked<ReplyTarget>> reply_target = history->reply_target();
  std::shared_ptr<Locked<outbound::ChunkCoalescer>> pending_chunk = history->pending_chunk();
  std::shared_ptr<SessionAcpClient> client;
};

}  // namespace qv::bridge::testing
