// The probe handler as a real process (the stand-in of the `acp` subcommand)
// against the scripted agent.
#include "acp/probe_command.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "json/reader.h"
#include "proc/capture.h"

namespace qv::acp {
namespace {

using testing::agent_command_text;

proc::CaptureResult run_tool(std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {QV_ACP_PROBE_TOOL};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto result = proc::run_capture(cmd);
  EXPECT_TRUE(result) << result.error().message();
  return result ? std::move(*result) : proc::CaptureResult{};
}

TEST(AcpCommand, JsonReport) {
  const std::string command = agent_command_text("normal");
  auto r = run_tool({"--command", command, "--json", "--cwd", "/tmp"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  EXPECT_TRUE(r.out.starts_with("{\n  \"agent_command\": ")) << r.out;
  auto j = qv::json::parse(r.out);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_command", "initialized", "session_created", "response_text",
                                            "thought_text", "other_updates", "permission_requests", "load_session",
                                            "resume", "available_modes", "config_options", "stop_reason", "error"}));
  EXPECT_EQ((*j)["agent_command"], command);
  EXPECT_EQ((*j)["stop_reason"], "EndTurn");
  EXPECT_TRUE((*j)["error"].is_null());
  EXPECT_EQ((*j)["other_updates"], 4);
  EXPECT_EQ((*j)["available_modes"].size(), 2u);
}

TEST(AcpCommand, TextReport) {
  const std::string command = agent_command_text("normal");
  auto r = run_tool({"--command", command});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "agent_command: " + command +
                       "\n"
                       "initialized: true\n"
                       "capabilities: load_session=true resume=true\n"
                       "session_created: true\n"
                       "available_modes: 2\n"
                       "config_options: 2\n"
                       "response_text: Hello, world! [permission: allow]\n"
                       "thought_text: Thinking hard.\n"
                       "other_updates: 4\n"
                       "permission_requests: 1\n"
                       "stop_reason: Some(\"EndTurn\")\n"
                       "error: None\n");

  auto rejected = run_tool({"--command", command, "--reject-permissions"});
  EXPECT_NE(rejected.out.find("response_text: Hello, world! [permission: reject]\n"), std::string::npos);
}

TEST(AcpCommand, EarlyStops) {
  const std::string command = agent_command_text("normal");
  auto probe = run_tool({"--command", command, "--probe", "--no-prompt"});
  EXPECT_EQ(probe.status.code, 0);
  EXPECT_EQ(probe.out, "agent_command: " + command +
                           "\ninitialized: true\ncapabilities: load_session=true resume=true\nerror: None\n");

  auto probe_json = run_tool({"--command", command, "--probe", "--json"});
  auto j = qv::json::parse(probe_json.out);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 13u);
  EXPECT_EQ((*j)["session_created"], false);
  EXPECT_TRUE((*j)["stop_reason"].is_null());

  auto no_prompt = run_tool({"--command", command, "--no-prompt"});
  EXPECT_EQ(no_prompt.status.code, 0);
  EXPECT_NE(no_prompt.out.find("config_options: 2\nresponse_text: \nother_updates: 0\n"), std::string::npos)
      << no_prompt.out;
  EXPECT_NE(no_prompt.out.find("stop_reason: None\nerror: None\n"), std::string::npos);
}

TEST(AcpCommand, Failures) {
  auto empty = run_tool({"--command", ""});
  EXPECT_EQ(empty.status.code, 1);
  EXPECT_EQ(empty.out,
            "agent_command: \ninitialized: false\ncapabilities: load_session=false resume=false\n"
            "session_created: false\navailable_modes: 0\nconfig_options: 0\nresponse_text: \nother_updates: 0\n"
            "permission_requests: 0\nstop_reason: None\n"
            "error: Some(\"failed to parse agent command: Arguments cannot be empty\")\n");

  auto empty_json = run_tool({"--command", "", "--json"});
  EXPECT_EQ(empty_json.status.code, 1);
  auto j = qv::json::parse(empty_json.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["error"], "failed to parse agent command: Arguments cannot be empty");

  auto missing = run_tool({"--command", "/nonexistent", "--json"});
  EXPECT_EQ(missing.status.code, 1);
  auto m = qv::json::parse(missing.out);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)["error"].get<std::string>().starts_with("connection error: Internal error: "))
      << (*m)["error"];
  EXPECT_EQ((*m)["initialized"], false);

  auto init_error = run_tool({"--command", agent_command_text("init_error")});
  EXPECT_EQ(init_error.status.code, 1);
  EXPECT_NE(init_error.out.find("initialized: false\ncapabilities: load_session=false resume=false\n"),
            std::string::npos);
}

TEST(AcpCommand, RefusalExitsZero) {
  auto r = run_tool({"--command", agent_command_text("refusal"), "--json"});
  EXPECT_EQ(r.status.code, 0);
  auto j = qv::json::parse(r.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["stop_reason"], "Refusal");
}

TEST(AcpCommand, ChattyAgentDoesNotHang) {
  auto r = run_tool({"--command", agent_command_text("stderr_burst"), "--json"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_GE(r.err.size(), 2u * 1024 * 1024);  // forwarded as it came
  auto j = qv::json::parse(r.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["stop_reason"], "EndTurn");
}

TEST(AcpCommand, SessionFolder) {
  EXPECT_EQ(resolve_probe_cwd(std::filesystem::path("rel/dir")), "rel/dir");
  EXPECT_EQ(resolve_probe_cwd(std::nullopt), std::filesystem::current_path().string());

  // A current folder that can no longer be read gives "/".
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path gone = std::filesystem::temp_directory_path() / ("qv-acp-gone-" + std::to_string(::getpid()));
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  EXPECT_EQ(resolve_probe_cwd(std::nullopt), "/");
  std::filesystem::current_path(here);
}

}  // namespace
}  // namespace qv::acp
