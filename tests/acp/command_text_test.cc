#include "acp/command_text.h"

#include <gtest/gtest.h>

namespace qv::acp {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(CommandText, Words) {
  struct Case {
    const char* text;
    const char* program;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"  /path/to/agent acp  ", "/path/to/agent", {"acp"}, {}},
      {"npx -y '@scope/agent' --flag \"two words\"", "npx", {"-y", "@scope/agent", "--flag", "two words"}, {}},
      {"A=1 _B2=x\\ y agent A=2", "agent", {"A=2"}, {{"A", "1"}, {"_B2", "x y"}}},
      {"FOO= agent", "agent", {}, {{"FOO", ""}}},
      {"1A=2 agent", "1A=2", {"agent"}, {}},     // not a name: the program
      {"=x agent", "=x", {"agent"}, {}},
      {"A-B=1 agent", "A-B=1", {"agent"}, {}},
      {"agent $HOME `x` *", "agent", {"$HOME", "`x`", "*"}, {}},  // nothing is expanded
  };
  for (const Case& c : cases) {
    auto parsed = parse_agent_command(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->program, c.program) << c.text;
    EXPECT_EQ(parsed->args, c.args) << c.text;
    EXPECT_EQ(parsed->env, c.env) << c.text;
  }
}

TEST(CommandText, Errors) {
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"", "Arguments cannot be empty"},
      {"   \t ", "Arguments cannot be empty"},
      {"A=1 B=2", "No command found (only environment variables provided)"},
      {"agent 'open", "Failed to parse command: "},
      {"{nope", "Failed to parse JSON: "},
      {"{\"args\":[]}", "Failed to parse JSON: missing field `command`"},
      {"{\"command\":\"a\",\"args\":\"x\"}", "Failed to parse JSON: "},
      {"{\"type\":\"http\",\"url\":\"https://example.invalid\"}", "Unsupported transport: http"},
      {"{\"type\":\"sse\",\"url\":\"https://example.invalid\"}", "Unsupported transport: sse"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_agent_command(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << c.text << " gave " << parsed.error();
  }
  EXPECT_EQ(parse_agent_command("").error(), "Arguments cannot be empty");
}

TEST(CommandText, JsonDescription) {
  auto a = parse_agent_command(R"({"command":"/bin/agent","args":["acp","-v"],"env":[{"name":"K","value":"v"}]})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->program, "/bin/agent");
  EXPECT_EQ(a->args, (std::vector<std::string>{"acp", "-v"}));
  EXPECT_EQ(a->env, (Env{{"K", "v"}}));

  auto b = parse_agent_command(R"(  {"type":"stdio","command":"agent","env":{"X":"1","Y":"2"}}  )");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->program, "agent");
  EXPECT_TRUE(b->args.empty());
  EXPECT_EQ(b->env, (Env{{"X", "1"}, {"Y", "2"}}));
}

TEST(CommandText, AssignmentNames) {
  EXPECT_TRUE(is_env_assignment("A=1"));
  EXPECT_TRUE(is_env_assignment("_=1"));
  EXPECT_TRUE(is_env_assignment("a_9="));
  EXPECT_FALSE(is_env_assignment("9a=1"));
  EXPECT_FALSE(is_env_assignment("=1"));
  EXPECT_FALSE(is_env_assignment("A"));
  EXPECT_FALSE(is_env_assignment("A.B=1"));
}

}  // namespace
}  // namespace qv::acp
