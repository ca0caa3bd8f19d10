#include "terminal/command_resolution.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::terminal {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(ValidateTerminalCwd, RefusesWithItsMessages) {
  TempDir dir;
  const std::string folder = dir.path().string();
  const std::string file = (dir.path() / "file.txt").string();
  std::ofstream(file) << "x";
  const std::string missing = (dir.path() / "missing").string();

  EXPECT_EQ(validate_terminal_cwd("").error(), "cwd is required");
  EXPECT_EQ(validate_terminal_cwd(file).error(), file + " is not a directory");
  EXPECT_EQ(validate_terminal_cwd(missing).error(),
            missing + " is not accessible: No such file or directory (os error 2)");
  EXPECT_EQ(validate_terminal_cwd(folder).value(), folder);
  {
    ScopedEnv profile("USERPROFILE", "");
    EXPECT_EQ(validate_terminal_cwd("~").error(), "cwd is required");
  }
  {
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(validate_terminal_cwd("~").error(), "home directory is not set");
  }
  {
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", folder);
    std::filesystem::create_directory(dir.path() / "src");
    EXPECT_EQ(validate_terminal_cwd("~").value(), folder);
    EXPECT_EQ(validate_terminal_cwd("~/src").value(), folder + "/src");
    // No separator is inserted: "~src" is the home text followed by "src".
    EXPECT_EQ(validate_terminal_cwd("~src").error(), folder + "src is not accessible: No such file or directory (os error 2)");
  }
}

TEST(ResolveTerminalCommand, SplitsOrTakesTheCommandWholeAndTitlesIt) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string program;
    std::vector<std::string> out_args;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"claude --resume", {}, "claude", {"--resume"}, "claude --resume"},
      {"git status", {"-s"}, "git status", {"-s"}, "git status -s"},
      {R"("/opt/My Tool/tool" -x)", {}, "/opt/My Tool/tool", {"-x"}, "tool -x"},
      {R"(a""b)", {}, "ab", {}, "ab"},
      {R"(" ")", {}, " ", {}, " "},
      {"/bin/echo hi", {}, "/bin/echo", {"hi"}, "echo hi"},
      {"tools/", {}, "tools/", {}, "tools/"},  // no file name after the last "/": the whole text
  };
  for (const auto& c : cases) {
    auto r = resolve_terminal_command(c.command, c.args);
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    EXPECT_EQ(r->program, c.program) << c.command;
    EXPECT_EQ(r->args, c.out_args) << c.command;
    EXPECT_EQ(r->title, c.title) << c.command;
  }
  for (std::string empty : {"", "   \t", R"("")", "''"}) {
    auto r = resolve_terminal_command(empty, {});
    ASSERT_FALSE(r) << empty;
    EXPECT_EQ(r.error(), "empty command") << empty;
  }
  auto unclosed = resolve_terminal_command(R"(echo "oops)", {});
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error(), "unterminated double quote at position 5");
}

TEST(ResolveTerminalCommand, WithoutACommandRunsTheUsersShell) {
  TempDir dir;
  const auto shell = dir.path() / "myshell";
  std::ofstream(shell) << "#!/bin/sh\n";
  ::chmod(shell.c_str(), 0755);
  const auto plain = dir.path() / "notexec";
  std::ofstream(plain) << "x";
  struct Case {
    const char* shell_env;
    std::string program;
    std::string title;
  };
  const std::vector<Case> cases = {
      {shell.c_str(), shell.string(), "myshell"},
      {plain.c_str(), "/bin/sh", "sh"},
      {nullptr, "/bin/sh", "sh"},
      {"", "/bin/sh", "sh"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SHELL", c.shell_env);
    auto r = resolve_terminal_command(std::nullopt, {"ignored"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->program, c.program);
    EXPECT_TRUE(r->args.empty());
    EXPECT_EQ(r->title, c.title);
  }
}

TEST(CommandNotFoundText, MatchesTheMissingProgramTexts) {
  EXPECT_TRUE(is_command_not_found_text("failed to spawn nope in /tmp: No such file or directory (os error 2)"));
  EXPECT_TRUE(is_command_not_found_text("The system cannot find the file specified. (os error 2)"));
  EXPECT_FALSE(is_command_not_found_text("failed to spawn ./x in /tmp: Permission denied (os error 13)"));
  EXPECT_FALSE(is_command_not_found_text("os error 20)"));
}

}  // namespace
}  // namespace qv::terminal
