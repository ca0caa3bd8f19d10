// An agent's standard error as lines: line ends, the cut of a line past the
// limit (at a character boundary, the rest dropped), and a flood without any
// line feed, which costs one line of memory however long it runs.
#include "acp/agent_stderr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "core/utf8.h"
#include "proc/child.h"

namespace qv::acp {
namespace {

// The lines a python3 one-liner writes on its standard error.
std::vector<std::string> lines_of(const std::string& python) {
  async::Runtime runtime(async::RuntimeOptions{2, 2});
  proc::Command cmd{.argv = {"/usr/bin/python3", "-c", "import sys; w = sys.stderr.buffer.write\n" + python}};
  cmd.in = cmd.out = proc::Stdio::null;
  auto child = proc::Child::spawn(runtime.executor(), cmd);
  EXPECT_TRUE(child.has_value());
  std::vector<std::string> lines;
  runtime.block_on(read_stderr_lines(std::move(*child->take_stderr()),
                                     [&lines](std::string_view line) { lines.emplace_back(line); }));
  runtime.block_on(child->wait());
  return lines;
}

TEST(AgentStderr, LineEnds) {
  EXPECT_EQ(lines_of("w(b'a\\nb\\r\\n\\nc\\rd\\nlast')"), (std::vector<std::string>{"a", "b", "", "c\rd", "last"}));
  EXPECT_EQ(lines_of("w(b'')"), (std::vector<std::string>{}));
}

TEST(AgentStderr, LongLinesAreCutAtACharacterBoundary) {
  core::log::LogCapture capture("warn");
  const std::size_t limit = kMaxStderrLineBytes;
  // "é" is two bytes: with one leading "x" the limit falls inside one.
  auto lines = lines_of("w(b'x' + '\\u00e9'.encode() * " + std::to_string(limit) + " + b'\\nnext\\n' + b'y' * " +
                        std::to_string(3 * limit) + " + b'\\nend')");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), limit - 1);
  EXPECT_TRUE(core::is_valid_utf8(lines[0]));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], std::string(limit, 'y'));
  EXPECT_EQ(lines[3], "end");
  // Said once, however many lines are cut.
  std::size_t said = 0;
  for (const auto& line : capture.lines()) said += line.find("agent stderr line too long; cut") != std::string::npos;
  EXPECT_EQ(said, 1u);
}

TEST(AgentStderr, AFloodWithoutLineFeedsIsOneCutLine) {
  // 64 MiB of carriage returns, then a proper line.
  auto lines = lines_of("r = b'\\r' * (1 << 20)\nfor _ in range(64): w(r)\nw(b'\\nafter\\n')");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(kMaxStderrLineBytes, '\r'));
  EXPECT_EQ(lines[1], "after");
}

}  // namespace
}  // namespace qv::acp
