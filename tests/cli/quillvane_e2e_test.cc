// Runs the built `quillvane` program as a child process with a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_child.h"
#include "temp_dir.h"

namespace qv::cli {
namespace {

using testing::Child;
using testing::read_all;
using testing::TempDir;

class Quillvane : public ::testing::Test {
 protected:
  struct Result {
    std::optional<int> status;
    std::string out, err;
  };

  Result run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.try_emplace("HOME", home_.path().string());
    Child child(args, env, work_.path());
    auto status = child.wait();
    return {status, child.out(), child.err()};
  }

  std::filesystem::path identity_file() const {
    return home_.path() / ".quillvane" / "daemon_identity.json";
  }

  TempDir home_;
  TempDir work_;
};

TEST_F(Quillvane, VersionAndHelp) {
  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillvane 0.1.144\n");

  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* line :
       {"status ", "Show whether the daemon is running, connected, and paired",
        "start ", "stop ", "uninstall ", "update ", "run ", "pair ", "e2ee ", "help ",
        "Pair a phone with this running daemon."}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
  for (const char* hidden : {"acp", "encode-history-sample", "decode-history-frame", "mint-pairing"}) {
    EXPECT_EQ(help.out.find(hidden), std::string::npos) << hidden;
  }

  Result long_run = run({"run", "--help"});
  Result short_run = run({"run", "-h"});
  EXPECT_EQ(long_run.status, 0);
  EXPECT_EQ(short_run.status, 0);
  EXPECT_NE(long_run.out.find("QUILLVANE_DM_ACP_AGENTS=\"id=cmd,id2=cmd2\"  per-agent_id commands"),
            std::string::npos);
  EXPECT_EQ(short_run.out.find("QUILLVANE_DM_ACP_AGENTS"), std::string::npos);
  for (const char* hidden : {"--mode", "--local-port", "--token", "--daemon-id", "--relay-url"}) {
    EXPECT_EQ(long_run.out.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(Quillvane, UsageErrorsExitWithTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status", "--json", "--json"},
           {"run", "--local-port", "70000"},
           {"e2ee", "bogus"},
           {"status", "--version"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
}

TEST_F(Quillvane, HiddenOptionsAndCommandsAreAccepted) {
  // Accepted by the parser; handlers still missing here end with 1, not 2.
  EXPECT_EQ(run({"start", "--token", "t", "--relay-url", "u", "--daemon-id", "d"}).status, 1);
  EXPECT_EQ(run({"update", "--channel", "beta"}).status, 1);
  // A folder is no store: mint-pairing fails after parsing.
  Result mint = run({"mint-pairing", "--path", "."});
  EXPECT_EQ(mint.status, 1);
  EXPECT_TRUE(mint.err.starts_with("error: ")) << mint.err;
  EXPECT_EQ(std::count(mint.err.begin(), mint.err.end(), '\n'), 1);
}

TEST_F(Quillvane, BareInvocationWithoutAConsolePrintsHelp) {
  Result r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("QuillVane — control AI coding agents from your phone.\n"));
  EXPECT_EQ(run({"--config", "x.json"}).out, r.out);
}

TEST_F(Quillvane, ConflictingModeFailsBeforeTouchingTheIdentity) {
  Result r = run({"run", "--mode", "relay", "--local"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: conflicting daemon mode: --mode relay conflicts with --local; a daemon "
            "profile runs in exactly one mode\n");
  EXPECT_FALSE(std::filesystem::exists(identity_file()));
}

TEST_F(Quillvane, ConfigurationErrorsInRelayMode) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string path = (work_.path() / "config.json").string();
  for (const Case& c : std::vector<Case>{
           {"{}", "missing field `token` at line 1 column 2"},
           {R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
           {R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
           {"\xEF\xBB\xBF{\"token\":\"a\"}", "expected value at line 1 column 1"}}) {
    testing::TempDir::write_file(work_.path() / "config.json", c.text);
    Result r = run({"run", "--config", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: failed to parse config " + path + ": " + c.message + "\n");
  }
  Result missing = run({"run", "--config", "missing.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: config file not found: missing.json\n");
  EXPECT_FALSE(std::filesystem::exists(identity_file()));
}

struct SignalCase {
  int signal;
  const char* label;
};

class QuillvaneSignals : public Quillvane, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(QuillvaneSignals, LocalDaemonMintsThenLoadsAndStopsOnTheSignal) {
  const SignalCase param = GetParam();
  std::string first_id;
  for (int round = 0; round < 2; ++round) {
    // Port 0: the system picks a free one, so parallel tests never collide.
    Child child({"run", "--local"}, {{"HOME", home_.path().string()}, {"QUILLVANE_DM_LOCAL_PORT", "0"}},
                work_.path());
    ASSERT_TRUE(child.wait_for_stderr("local-mode listener up")) << child.err();
    ::kill(child.pid(), param.signal);
    auto status = child.wait();
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(*status, 0) << child.err();
    const std::string err = child.err();
    EXPECT_NE(err.find(std::string(param.label) + "; shutting down"), std::string::npos)
        << err;

    std::smatch m;
    const std::string text = read_all(identity_file());
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex("\\{\n  \"schema_version\": 1,\n  \"daemon_id\": \"(qv-[0-9a-f]{32})\",\n"
                   "  \"created_at\": \"[0-9T:.-]+Z\"\n\\}")))
        << text;
    if (round == 0) {
      first_id = m[1];
      EXPECT_NE(err.find("minted a stable random routing identity"), std::string::npos) << err;
    } else {
      EXPECT_EQ(m[1], first_id);
      EXPECT_NE(err.find("loaded persisted routing identity"), std::string::npos) << err;
    }
    EXPECT_NE(err.find(first_id), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(AllConsoleEvents, QuillvaneSignals,
                         ::testing::Values(SignalCase{SIGINT, "Ctrl+C"},
                                           SignalCase{SIGHUP, "console close"},
                                           SignalCase{SIGTERM, "system shutdown"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(sigabbrev_np(info.param.signal));
                         });

TEST_F(Quillvane, ModeFromTheEnvironmentIsTrimmedAndCaseFolded) {
  Child child({"run"},
              {{"HOME", home_.path().string()}, {"QUILLVANE_DM_MODE", " LOCAL "}, {"QUILLVANE_DM_LOCAL_PORT", "0"}},
              work_.path());
  ASSERT_TRUE(child.wait_for_stderr("local-mode listener up")) << child.err();
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(Quillvane, RelayTokenNeverReachesTheLog) {
  // Nothing listens on port 1: the daemon keeps failing to connect, and logs it.
  Child child({"run", "--token", "s3cr3t-token", "--relay-url", "ws://127.0.0.1:1/ws/daemon?token=s3cr3t-pair"},
              {{"HOME", home_.path().string()}, {"QUILLVANE_LOG", "trace"}}, work_.path());
  ASSERT_TRUE(child.wait_for_stderr("relay connection error")) << child.err();
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.err().find("s3cr3t-token"), std::string::npos);
  EXPECT_EQ(child.err().find("s3cr3t-pair"), std::string::npos);
}

TEST_F(Quillvane, RelayUrlsThatAreNotWebSocketsAreRefusedAtStart) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string config;  // config.json's text; empty: none
    std::string scheme;
  };
  const std::string config_path = (work_.path() / "config.json").string();
  for (const Case& c : std::vector<Case>{
           {{"run", "--relay-url", "http://127.0.0.1:9/ws/daemon"}, {}, "", "http"},
           {{"run"}, {{"QUILLVANE_RELAY_URL", "https://127.0.0.1:9/ws/daemon?token=s3cr3t"}}, "", "https"},
           {{"run", "--config", config_path}, {}, R"({"token":"t","relayUrl":"ftp://127.0.0.1/ws/daemon"})", "ftp"},
       }) {
    if (!c.config.empty()) testing::TempDir::write_file(config_path, c.config);
    Result r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error: unsupported relay URL scheme \"" + c.scheme +
                         "\": the relay URL must begin with wss:// (or ws:// for a relay without TLS); check "
                         "--relay-url, QUILLVANE_RELAY_URL and relayUrl in config.json\n");
  }
  // Refused before the routing identity is settled.
  EXPECT_FALSE(std::filesystem::exists(identity_file()));
}

TEST_F(Quillvane, ALogFilterThatSelectsNothingIsWarnedOfAndReplaced) {
  Child child({"run", "--local"},
              {{"HOME", home_.path().string()}, {"QUILLVANE_DM_LOCAL_PORT", "0"}, {"QUILLVANE_LOG", "verbose"}},
              work_.path());
  // The default filter's INFO lines show.
  ASSERT_TRUE(child.wait_for_stderr("local-mode listener up")) << child.err();
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.wait(), 0);
  const std::string err = child.err();
  const std::string warning = "warning: QUILLVANE_LOG=\"verbose\" selects no log events; using \"info\"";
  EXPECT_TRUE(err.starts_with(warning)) << err;
  EXPECT_EQ(err.find(warning, 1), std::string::npos) << "warned once";
}

TEST_F(Quillvane, UnreadableIdentityIsNeverReplaced) {
  testing::TempDir::write_file(identity_file(), "{\"schema_version\":1}");
  Result r = run({"run", "--local"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: daemon identity parse error at " + identity_file().string() +
                       " (missing field `daemon_id`"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_all(identity_file()), "{\"schema_version\":1}");
}

}  // namespace
}  // namespace qv::cli
