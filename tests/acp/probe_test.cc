// The probe against the scripted agent built on the official SDK.
#include "acp/probe.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "async/runtime.h"

namespace qv::acp {
namespace {

using testing::agent_command_text;

AcpProbeReport probe(const std::string& command, ProbeInputs inputs = {}) {
  inputs.command = command;
  if (inputs.cwd.empty()) inputs.cwd = "/tmp";
  if (inputs.prompt.empty()) inputs.prompt = "Say hello in one short sentence.";
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  return runtime.block_on(run_acp_probe(std::move(inputs)));
}

TEST(Probe, NormalTurnApprovesTheFirstOption) {
  AcpProbeReport r = probe(agent_command_text("normal"));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_TRUE(r.initialized);
  EXPECT_TRUE(r.session_created);
  EXPECT_TRUE(r.load_session);
  EXPECT_TRUE(r.resume);
  EXPECT_EQ(r.response_text, "Hello, world! [permission: allow]");
  EXPECT_EQ(r.thought_text, "Thinking hard.");
  EXPECT_EQ(r.other_updates, 4u);  // tool call, its update, plan, usage; the image is not counted
  EXPECT_EQ(r.permission_requests, 1u);
  EXPECT_EQ(r.stop_reason, "EndTurn");
  ASSERT_EQ(r.available_modes.size(), 2u);
  EXPECT_EQ(r.available_modes[0].dump(), R"({"id":"ask","name":"Ask","description":"Ask before edits"})");
  ASSERT_EQ(r.config_options.size(), 2u);
  EXPECT_EQ(r.config_options[0].dump(),
            R"({"id":"model","name":"Model","type":"select","current_value":"fast","options":[)"
            R"({"value":"fast","name":"Fast","group":"Quick ones"},{"value":"big","name":"Big","description":"Slow","group":"Big ones"}],)"
            R"("category":"model"})");
  EXPECT_EQ(report_exit_status(r), 0);
}

TEST(Probe, RejectModePicksTheRejectOption) {
  ProbeInputs in;
  in.reject_permissions = true;
  AcpProbeReport r = probe(agent_command_text("normal"), in);
  EXPECT_EQ(r.response_text, "Hello, world! [permission: reject]");
  EXPECT_EQ(r.permission_requests, 1u);
}

TEST(Probe, PermissionListsInBothModes) {
  const std::string env = R"(QV_PERMISSION_SETS='[["reject_always","allow_once"],["allow_once","allow_always"],[]]')";
  AcpProbeReport approve = probe(agent_command_text("permissions", env));
  EXPECT_EQ(approve.response_text, "reject_always-0,allow_once-0,cancelled");
  EXPECT_EQ(approve.permission_requests, 3u);
  ProbeInputs in;
  in.reject_permissions = true;
  AcpProbeReport reject = probe(agent_command_text("permissions", env), in);
  EXPECT_EQ(reject.response_text, "reject_always-0,cancelled,cancelled");
  EXPECT_EQ(reject.permission_requests, 3u);
}

TEST(Probe, StopsEarly) {
  for (bool both : {false, true}) {
    ProbeInputs in;
    in.probe = true;
    in.no_prompt = both;  // --probe wins
    AcpProbeReport r = probe(agent_command_text("normal"), in);
    EXPECT_TRUE(r.initialized);
    EXPECT_TRUE(r.load_session);
    EXPECT_FALSE(r.session_created);
    EXPECT_TRUE(r.available_modes.empty());
    EXPECT_EQ(r.error, std::nullopt);
  }
  ProbeInputs in;
  in.no_prompt = true;
  AcpProbeReport r = probe(agent_command_text("normal"), in);
  EXPECT_TRUE(r.session_created);
  EXPECT_EQ(r.available_modes.size(), 2u);
  EXPECT_EQ(r.config_options.size(), 2u);
  EXPECT_EQ(r.response_text, "");
  EXPECT_EQ(r.stop_reason, std::nullopt);
  EXPECT_EQ(report_exit_status(r), 0);
}

TEST(Probe, Failures) {
  struct Case {
    std::string command;
    std::string cwd;
    std::string error;
    bool initialized;
    bool session_created;
  } cases[] = {
      {agent_command_text("init_error"), "/tmp", R"(initialize failed: Authentication required: {"reason":"no token"})",
       false, false},
      {agent_command_text("normal"), "/fail-new", "new session failed: Resource not found: /fail-new", true, false},
      {agent_command_text("crash_after_new"), "/tmp", "prompt failed: Internal error: agent connection closed", true,
       true},
      {"", "/tmp", "failed to parse agent command: Arguments cannot be empty", false, false},
      {"   ", "/tmp", "failed to parse agent command: Arguments cannot be empty", false, false},
      {"A=1 B=2", "/tmp", "failed to parse agent command: No command found (only environment variables provided)",
       false, false},
  };
  for (const Case& c : cases) {
    ProbeInputs in;
    in.cwd = c.cwd;
    AcpProbeReport r = probe(c.command, in);
    EXPECT_EQ(r.error, c.error) << c.command;
    EXPECT_EQ(r.initialized, c.initialized) << c.command;
    EXPECT_EQ(r.session_created, c.session_created) << c.command;
    EXPECT_EQ(r.agent_command, c.command);
    EXPECT_EQ(report_exit_status(r), 1);
  }
}

TEST(Probe, CapabilitiesSurviveALaterFailure) {
  ProbeInputs in;
  in.cwd = "/fail-new";
  AcpProbeReport r = probe(agent_command_text("normal"), in);
  EXPECT_TRUE(r.load_session);
  EXPECT_TRUE(r.resume);
}

TEST(Probe, CrashKeepsWhatArrived) {
  AcpProbeReport r = probe(agent_command_text("crash_after_new"));
  EXPECT_EQ(r.response_text, "partial");
  EXPECT_EQ(r.stop_reason, std::nullopt);
}

TEST(Probe, MissingProgramIsAConnectionError) {
  AcpProbeReport r = probe("/nonexistent/agent --acp");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("connection error: Internal error: ")) << *r.error;
  EXPECT_FALSE(r.initialized);
}

TEST(Probe, RefusalIsNotAFailure) {
  AcpProbeReport r = probe(agent_command_text("refusal"));
  EXPECT_EQ(r.stop_reason, "Refusal");
  EXPECT_FALSE(r.resume);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(report_exit_status(r), 0);
}

TEST(Probe, StderrBurstDoesNotStallTheAgent) {
  AcpProbeReport r = probe(agent_command_text("stderr_burst"));
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.stop_reason, "EndTurn");
}

// A helper that leaves the agent's process group keeps standard error open
// long after the agent is gone; the probe ends all the same.
TEST(Probe, DescendantHoldingStderrDoesNotHoldTheProbe) {
  char dir_template[] = "/tmp/qv-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::string pid_file = (dir / "pid").string();
  const std::string command = "sh -c 'setsid sh -c \"echo \\$\\$ > " + pid_file +
                              "; exec sleep 600\" & exec node " + testing::scripted_agent_path() + " normal'";
  ProbeInputs in;
  in.probe = true;
  AcpProbeReport r = probe(command, in);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_TRUE(r.initialized);

  // The helper is this test's to end.
  pid_t helper = 0;
  for (int i = 0; i < 500 && helper <= 0; ++i) {
    std::ifstream(pid_file) >> helper;
    if (helper <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(helper, 0);
  ::kill(helper, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(Probe, AssignmentsReachTheAgentAndNoShellIsUsed) {
  ProbeInputs in;
  in.prompt = "two\nlines $HOME";
  AcpProbeReport r = probe(agent_command_text("echo_env", "QV_ECHO_A=1 QV_ECHO_B='x y' QV_ECHO_C='$HOME'") + " 'a b'", in);
  ASSERT_EQ(r.error, std::nullopt);
  Json echoed = Json::parse(r.response_text);
  EXPECT_EQ(echoed["vars"].dump(), R"(["QV_ECHO_A=1","QV_ECHO_B=x y","QV_ECHO_C=$HOME"])");
  EXPECT_EQ(echoed["argv"].dump(), R"(["echo_env","a b"])");
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(echoed["cwd"], here);  // the agent starts in the probe's folder, not the session's
  ASSERT_EQ(echoed["prompt"].size(), 1u);
  EXPECT_EQ(echoed["prompt"][0]["type"], "text");
  EXPECT_EQ(echoed["prompt"][0]["text"], "two\nlines $HOME");
}

TEST(Probe, UnregisteredRequestsGetMethodNotFound) {
  AcpProbeReport r = probe(agent_command_text("unknown_request"));
  EXPECT_TRUE(r.response_text.starts_with("error -32601: ")) << r.response_text;
}

}  // namespace
}  // namespace qv::acp
