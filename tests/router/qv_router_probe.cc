// Drives the management router the way a caller does, for tests and by hand;
// not part of quillvane. Builds the session manager from the environment as
// the daemon does (HOME, QUILLVANE_*, agents from QUILLVANE_DM_ACP_AGENTS),
// reads one {"method", "path", "query", "body"} object per standard input
// line (no "body" key: no body) and writes one {"status": N, "body": ...}
// line for each, flushed at once. A line that is not such an object gets
// {"error": text}. Stops at end of input after ending every live session.
#include <cstdio>
#include <iostream>
#include <string>

#include "async/runtime.h"
#include "core/log.h"
#include "json/reader.h"
#include "json/writer.h"
#include "outbound/relay_outbound.h"
#include "router/dispatch.h"
#include "session/session_manager.h"

namespace {

using qv::json::Json;

// The daemon's default idle time for agent sessions: 60 minutes.
constexpr std::int64_t kIdleSuspendMs = 60 * 60000;

void write_line(const Json& line) {
  std::string text = qv::json::dump(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<qv::router::RestRequest> read_request(const Json& line, std::string& error) {
  if (!line.is_object()) {
    error = "a request is a JSON object";
    return std::nullopt;
  }
  qv::router::RestRequest request;
  auto text = [&](const char* key, std::string& out) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string()) {
      error = std::string("\"") + key + "\" must be a string";
      return false;
    }
    out = it->get<std::string>();
    return true;
  };
  if (!text("method", request.method) || !text("path", request.path)) return std::nullopt;
  if (auto query = line.find("query"); query != line.end() && !query->is_null()) {
    if (!query->is_object()) {
      error = "\"query\" must be an object of strings";
      return std::nullopt;
    }
    for (auto it = query->begin(); it != query->end(); ++it) {
      if (!it->is_string()) {
        error = "\"query\" must be an object of strings";
        return std::nullopt;
      }
      request.query[it.key()] = it->get<std::string>();
    }
  }
  if (auto body = line.find("body"); body != line.end()) request.body = *body;
  return request;
}

}  // namespace

int main() {
  qv::core::log::init_logging();
  qv::async::Runtime runtime;
  // No client is connected: whatever the sessions send is counted and dropped.
  auto sink = std::make_shared<qv::outbound::RelayOutbound>();
  auto manager = qv::session::new_session_manager(sink, kIdleSuspendMs, runtime.executor());

  std::string input;
  while (std::getline(std::cin, input)) {
    if (input.empty()) continue;
    auto line = qv::json::parse(input);
    std::string error;
    std::optional<qv::router::RestRequest> request =
        line ? read_request(*line, error) : std::nullopt;
    if (!line) error = line.error().text();
    if (!request) {
      write_line(Json{{"error", error}});
      continue;
    }
    qv::router::RestResponse reply =
        runtime.block_on(qv::router::dispatch_management_request(*manager, std::move(*request)));
    Json out = Json::object();
    out["status"] = reply.status;
    out["body"] = std::move(reply.body);
    write_line(out);
  }
  runtime.block_on(qv::session::drain_sessions_on_shutdown(*manager));
  return 0;
}
