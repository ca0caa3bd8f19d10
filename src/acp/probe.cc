#include "acp/probe.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "acp/agent_process.h"
#include "acp/agent_surface.h"
#include "acp/command_text.h"
#include "acp/protocol.h"

namespace qv::acp {

void register_probe_client(Connection& connection, std::shared_ptr<ProbeCollected> collected,
                           bool reject_permissions) {
  connection.on_request(
      std::string(kRequestPermission),
      [collected, reject_permissions](RequestContext cx) -> async::Task<HandlerResult> {
        {
          std::lock_guard lock(collected->mutex);
          ++collected->permission_requests;
        }
        auto request = read_request_permission(cx.params);
        if (!request) co_return std::unexpected(RpcError::invalid_params(request.error()));
        PermissionOutcome outcome = choose_probe_permission(request->options, reject_permissions);
        co_return request_permission_response_json(outcome);
      });
  connection.on_notification(std::string(kSessionUpdate), [collected](Json params) -> async::Task<void> {
    if (auto notification = read_session_notification(params)) collect_probe_update(*collected, *notification);
    co_return;
  });
}

async::Task<void> drive_probe(Connection& connection, std::shared_ptr<ProbeProgress> progress, std::string cwd,
                              std::string prompt, bool probe, bool no_prompt) {
  auto fail = [&](std::string text) {
    std::lock_guard lock(progress->mutex);
    progress->error = std::move(text);
  };

  auto init = co_await connection.request(std::string(kInitialize), initialize_request_json(kProtocolVersion));
  if (!init) co_return fail("initialize failed: " + init.error().text());
  auto caps = read_initialize_response(*init);
  if (!caps) co_return fail("initialize failed: " + caps.error());
  {
    std::lock_guard lock(progress->mutex);
    progress->initialized = true;
    progress->load_session = caps->load_session;
    progress->resume = caps->resume;
  }
  if (probe) co_return;

  auto created = co_await connection.request(std::string(kSessionNew), new_session_request_json(cwd));
  if (!created) co_return fail("new session failed: " + created.error().text());
  auto session = read_new_session_response(*created);
  if (!session) co_return fail("new session failed: " + session.error());
  AgentSurface surface;
  if (session->modes) apply_mode_state(surface, *session->modes);
  std::vector<Json> options;
  if (session->config_options) {
    for (const SessionConfigOption& option : *session->config_options) options.push_back(config_option_to_json(option));
  }
  {
    std::lock_guard lock(progress->mutex);
    progress->session_created = true;
    progress->available_modes = std::move(surface.available_modes);
    progress->config_options = std::move(options);
  }
  if (no_prompt) co_return;

  auto turn = co_await connection.request(std::string(kSessionPrompt),
                                          text_prompt_request_json(session->session_id, prompt));
  if (!turn) co_return fail("prompt failed: " + turn.error().text());
  auto done = read_prompt_response(*turn);
  if (!done) co_return fail("prompt failed: " + done.error());
  std::lock_guard lock(progress->mutex);
  progress->stop_reason = std::string(display_name(done->stop_reason));
}

async::Task<AcpProbeReport> run_acp_probe(ProbeInputs inputs) {
  AcpProbeReport report;
  report.agent_command = inputs.command;

  auto parsed = parse_agent_command(inputs.command);
  if (!parsed) {
    report.error = "failed to parse agent command: " + parsed.error();
    co_return report;
  }

  auto collected = std::make_shared<ProbeCollected>();
  auto progress = std::make_shared<ProbeProgress>();

  auto ex = co_await asio::this_coro::executor;
  auto agent = AgentProcess::start(ex, probe_agent_command(*parsed), StderrSink::forward);
  if (!agent) {
    report.error = "connection error: " + agent.error().text();
  } else {
    Connection& connection = (*agent)->connection();
    register_probe_client(connection, collected, inputs.reject_permissions);
    auto failure = co_await connection.run(
        drive_probe(connection, progress, inputs.cwd, inputs.prompt, inputs.probe, inputs.no_prompt));
    if (failure) report.error = "connection error: " + failure->text();
    co_await (*agent)->stop();
  }

  {
    std::lock_guard lock(collected->mutex);
    report.response_text = collected->response_text;
    report.thought_text = collected->thought_text;
    report.other_updates = collected->other_updates;
    report.permission_requests = collected->permission_requests;
  }
  {
    std::lock_guard lock(progress->mutex);
    report.initialized = progress->initialized;
    report.session_created = progress->session_created;
    report.load_session = progress->load_session;
    report.resume = progress->resume;
    report.available_modes = progress->available_modes;
    report.config_options = progress->config_options;
    report.stop_reason = progress->stop_reason;
    if (!report.error) report.error = progress->error;
  }
  co_return report;
}

}  // namespace qv::acp
