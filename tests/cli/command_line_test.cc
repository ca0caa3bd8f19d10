#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

struct Parsed {
  std::expected<Cli, int> cli;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillvane");
  std::ostringstream out, err;
  auto cli = parse_command_line(args, out, err);
  return {std::move(cli), out.str(), err.str()};
}

template <class T>
T command_of(const Parsed& p) {
  EXPECT_TRUE(p.cli.has_value()) << p.err;
  EXPECT_TRUE(p.cli->command.has_value());
  EXPECT_TRUE(std::holds_alternative<T>(*p.cli->command));
  return std::get<T>(*p.cli->command);
}

TEST(CommandLine, NoArgumentsHasNoCommandAndNoConfig) {
  Parsed p = parse({});
  ASSERT_TRUE(p.cli.has_value());
  EXPECT_FALSE(p.cli->command.has_value());
  EXPECT_FALSE(p.cli->config.has_value());
}

TEST(CommandLine, ConfigIsGlobalAtAnyDepth) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--config", "c.json", "status"},
           {"status", "--config", "c.json"},
           {"e2ee", "rotate", "--config", "c.json"},
           {"--config=c.json", "run"}}) {
    Parsed p = parse(args);
    ASSERT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_EQ(p.cli->config, std::filesystem::path("c.json"));
  }
  Parsed bare = parse({"--config", "c.json"});
  ASSERT_TRUE(bare.cli.has_value());
  EXPECT_FALSE(bare.cli->command.has_value());
}

TEST(CommandLine, RecordsTakeEveryOption) {
  EXPECT_TRUE(command_of<Status>(parse({"status", "--json"})).json);

  Start start = command_of<Start>(parse({"start", "--token", "T", "--relay-url", "U", "--local"}));
  EXPECT_TRUE(start.local);
  EXPECT_EQ(start.token, "T");
  EXPECT_EQ(start.relay_url, "U");
  EXPECT_FALSE(start.daemon_id.has_value());

  Uninstall short_yes = command_of<Uninstall>(parse({"uninstall", "-y"}));
  Uninstall long_yes = command_of<Uninstall>(parse({"uninstall", "--yes", "--keep-config"}));
  EXPECT_TRUE(short_yes.yes);
  EXPECT_TRUE(long_yes.yes);
  EXPECT_TRUE(long_yes.keep_config);

  Update update = command_of<Update>(parse({"update", "--check", "--channel", "nightly"}));
  EXPECT_TRUE(update.check);
  EXPECT_EQ(update.channel, "nightly");

  cli::Run run = command_of<cli::Run>(parse({"run", "--mode", " LOCAL ", "--local", "--local-port", "0",
                                   "--relay-url", "", "--token", "t", "--daemon-id", "d"}));
  EXPECT_EQ(run.mode, " LOCAL ");  // the parser passes text through unchanged
  EXPECT_TRUE(run.local);
  EXPECT_EQ(run.local_port, 0);
  EXPECT_EQ(run.relay_url, "");
  EXPECT_EQ(run.token, "t");
  EXPECT_EQ(run.daemon_id, "d");
  EXPECT_EQ(command_of<cli::Run>(parse({"run", "--local-port", "65535"})).local_port, 65535);
  EXPECT_FALSE(command_of<cli::Run>(parse({"run"})).local_port.has_value());
  EXPECT_EQ(command_of<cli::Run>(parse({"run", "--mode="})).mode, "");
  EXPECT_EQ(command_of<cli::Run>(parse({"run", "--token=a=b"})).token, "a=b");

  Pair pair = command_of<Pair>(parse({"pair", "--local", "--json"}));
  EXPECT_TRUE(pair.local && pair.json);

  EXPECT_FALSE(command_of<E2ee>(parse({"e2ee"})).action.has_value());
  EXPECT_EQ(command_of<E2ee>(parse({"e2ee", "status"})).action, E2eeAction::Status);
  EXPECT_EQ(command_of<E2ee>(parse({"e2ee", "rotate"})).action, E2eeAction::Rotate);

  Acp acp = command_of<Acp>(parse({"acp", "--command", "agent acp"}));
  EXPECT_EQ(acp.command, "agent acp");
  EXPECT_EQ(acp.prompt, "Say hello in one short sentence.");
  EXPECT_FALSE(acp.cwd.has_value());
  EXPECT_FALSE(acp.json || acp.probe || acp.no_prompt || acp.reject_permissions);
  Acp full = command_of<Acp>(parse({"acp", "--command", "a", "--cwd", "/w", "--prompt", "p",
                                    "--json", "--probe", "--no-prompt", "--reject-permissions"}));
  EXPECT_EQ(full.cwd, std::filesystem::path("/w"));
  EXPECT_EQ(full.prompt, "p");
  EXPECT_TRUE(full.json && full.probe && full.no_prompt && full.reject_permissions);

  command_of<EncodeHistorySample>(parse({"encode-history-sample"}));
  command_of<DecodeHistoryFrame>(parse({"decode-history-frame"}));
  MintPairing mint = command_of<MintPairing>(parse({"mint-pairing", "--path", "/p.json"}));
  EXPECT_EQ(mint.path, std::filesystem::path("/p.json"));
  EXPECT_EQ(mint.device_name, "smoke");
}

TEST(CommandLine, UsageErrorsExitWithTwoOnStandardError) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bogus"},
           {"status", "--bogus"},
           {"status", "--json", "--json"},
           {"uninstall", "-y", "--yes"},
           {"status", "--json=true"},
           {"status", "--version"},
           {"run", "--local-port", "70000"},
           {"run", "--local-port", "-1"},
           {"run", "--local-port", "abc"},
           {"run", "--local-port", "0x10"},
           {"run", "--local-port="},
           {"status", "--json="},
           {"run", "--token"},
           {"run", "--mode", "a", "--mode", "b"},
           {"acp", "--probe"},
           {"mint-pairing"},
           {"e2ee", "bogus"},
           {"status", "stop"},
           {"--config", "a", "status", "--config", "b"},
           {"help", "bogus"}}) {
    Parsed p = parse(args);
    ASSERT_FALSE(p.cli.has_value()) << args[0];
    EXPECT_EQ(p.cli.error(), 2) << args[0];
    EXPECT_TRUE(p.out.empty());
    EXPECT_TRUE(p.err.starts_with("error: ")) << p.err;
    EXPECT_NE(p.err.find("Usage: quillvane"), std::string::npos) << p.err;
  }
}

TEST(CommandLine, VersionAndHelpExitWithZeroOnStandardOutput) {
  Parsed version = parse({"--version"});
  EXPECT_EQ(version.cli.error(), 0);
  EXPECT_EQ(version.out, "quillvane 0.1.144\n");
  EXPECT_EQ(parse({"-V"}).out, "quillvane 0.1.144\n");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"help"}, {"status", "--help"}, {"e2ee", "help"}, {"help", "e2ee", "rotate"}}) {
    Parsed p = parse(args);
    ASSERT_FALSE(p.cli.has_value());
    EXPECT_EQ(p.cli.error(), 0);
    EXPECT_TRUE(p.err.empty());
    EXPECT_NE(p.out.find("Usage: quillvane"), std::string::npos) << p.out;
  }
}

TEST(CommandLine, TopLevelHelpListsOnlyTheUserCommands) {
  const std::string help = parse({"-h"}).out;
  EXPECT_EQ(help, top_level_help());
  EXPECT_TRUE(help.starts_with("QuillVane — control AI coding agents from your phone.\n"));
  for (const char* listed :
       {"status", "start", "stop", "uninstall", "update", "run", "pair", "e2ee", "help",
        "Start the daemon in the background and keep it starting at login",
        "Path to a config.json. Defaults to ~/.quillvane/config.json. The file is only ever "
        "read, never created or modified"}) {
    EXPECT_NE(help.find(listed), std::string::npos) << listed;
  }
  for (const char* hidden : {"acp", "encode-history-sample", "decode-history-frame", "mint-pairing"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(parse({"help"}).out, help);
}

TEST(CommandLine, DevOptionsAreAcceptedButNotListed) {
  const std::string start = parse({"start", "--help"}).out;
  EXPECT_NE(start.find("--local"), std::string::npos);
  EXPECT_NE(start.find("--config <PATH>"), std::string::npos);
  for (const char* hidden : {"--relay-url", "--token", "--daemon-id", "Dev:"}) {
    EXPECT_EQ(start.find(hidden), std::string::npos) << hidden;
  }
  const std::string run = parse({"run", "--help"}).out;
  for (const char* hidden : {"--mode", "--local-port", "--relay-url", "--token", "--daemon-id"}) {
    EXPECT_EQ(run.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(parse({"update", "--help"}).out.find("--channel"), std::string::npos);
  const std::string acp = parse({"acp", "--help"}).out;
  EXPECT_NE(acp.find("--reject-permissions"), std::string::npos);
  EXPECT_NE(acp.find("Drive one ACP agent through initialize → new session → prompt"),
            std::string::npos);
}

TEST(CommandLine, OnlyRunHasALongHelp) {
  const std::string long_tail =
      "(no relay involved).\n\nAgent commands for `start_session` are resolved from the "
      "installed-agents registry, plus optionally from the environment: "
      "QUILLVANE_DM_ACP_AGENTS=\"id=cmd,id2=cmd2\"  per-agent_id commands "
      "QUILLVANE_DM_ACP_COMMAND=\"cmd\"             wildcard fallback\n";
  const std::string long_help = parse({"run", "--help"}).out;
  const std::string short_help = parse({"run", "-h"}).out;
  EXPECT_NE(long_help.find(long_tail), std::string::npos) << long_help;
  EXPECT_EQ(short_help.find("Agent commands"), std::string::npos);
  EXPECT_TRUE(short_help.starts_with(
      "Run the daemon in the foreground. Uses the QuillVane relay by default; add --local to "
      "serve your own network instead (no relay involved)\n"));
  EXPECT_EQ(parse({"help", "run"}).out, long_help);
  EXPECT_EQ(parse({"status", "-h"}).out, parse({"status", "--help"}).out);
}

}  // namespace
}  // namespace qv::cli
