#include "cli/config.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "temp_dir.h"

namespace qv::cli {
namespace {

using test_support::ScopedEnv;
using testing::TempDir;

class ConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path write_config(std::string_view text) {
    return home_.write(".quillvane/config.json", text);
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
  ScopedEnv token_env_{"QUILLVANE_TOKEN", nullptr};
  ScopedEnv port_env_{"QUILLVANE_PORT", nullptr};
  ScopedEnv relay_url_env_{"QUILLVANE_RELAY_URL", nullptr};
  ScopedEnv relay_client_url_env_{"QUILLVANE_RELAY_CLIENT_URL", nullptr};
  ScopedEnv daemon_id_env_{"QUILLVANE_DAEMON_ID", nullptr};
  ScopedEnv idle_suspend_env_{"QUILLVANE_ACP_IDLE_SUSPEND_MINUTES", nullptr};
};

TEST_F(ConfigTest, NoFileGivesDefaults) {
  auto config = load_config(std::nullopt);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->token, "");
  EXPECT_EQ(config->port, 7779);
  EXPECT_FALSE(config->relay_url || config->relay_client_url || config->daemon_id ||
               config->terminal_detached_ttl_minutes || config->acp_idle_suspend_minutes ||
               config->path);
}

TEST_F(ConfigTest, NoDataDirectoryStillTakesTheEnvironment) {
  home_env_.set(nullptr);
  token_env_.set("from-env");
  auto config = load_config(std::nullopt);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->token, "from-env");
  EXPECT_EQ(config->port, 7779);
}

TEST_F(ConfigTest, ReadsEveryKey) {
  write_config(R"({"token":"t","port":8080,"relayUrl":"wss://r","relayClientUrl":"https://c",
                  "daemonId":"d","terminalDetachedTtlMinutes":0,"acpIdleSuspendMinutes":30,
                  "extra":[1,2]})");
  auto config = load_config(std::nullopt);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->token, "t");
  EXPECT_EQ(config->port, 8080);
  EXPECT_EQ(config->relay_url, "wss://r");
  EXPECT_EQ(config->relay_client_url, "https://c");
  EXPECT_EQ(config->daemon_id, "d");
  EXPECT_EQ(config->terminal_detached_ttl_minutes, 0u);
  EXPECT_EQ(config->acp_idle_suspend_minutes, 30u);
  EXPECT_EQ(config->path, home_.path() / ".quillvane/config.json");
}

TEST_F(ConfigTest, NullMeansAbsentAndTokenMayBeEmpty) {
  write_config(R"({"token":"","relayUrl":null,"other":[]})");
  auto config = load_config(std::nullopt);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->token, "");
  EXPECT_EQ(config->port, 7779);
  EXPECT_FALSE(config->relay_url.has_value());
}

TEST_F(ConfigTest, ErrorTexts) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const std::string prefix = "failed to parse config " + (home_.path() / "c.json").string() + ": ";
  for (const Case& c : std::vector<Case>{
           {"{}", "missing field `token` at line 1 column 2"},
           {R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
           {R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
           {R"({"token":"a","port":70000})", "invalid value: integer `70000`, expected u16"},
           {R"({"token":"a","port":null})", "invalid type: null, expected u16"},
           {R"({"token":"a","acpIdleSuspendMinutes":-1})", "invalid value: integer `-1`"},
           {R"({"token":"a","port":1.5})", "invalid type"},
           {R"("text")", "expected struct RawConfig"},
           {"\xEF\xBB\xBF{\"token\":\"a\"}", "at line 1 column 1"},
           {R"({"token":"a",})", "at line 1"},
           {R"({"token":"a"} x)", "trailing characters"},
           {R"({"token":"a"} // c)", "trailing characters"}}) {
    auto path = home_.write("c.json", c.text);
    auto config = load_config(path);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().kind, ConfigError::Kind::Parse);
    EXPECT_TRUE(config.error().message().starts_with(prefix)) << config.error().message();
    EXPECT_NE(config.error().message().find(c.expected), std::string::npos)
        << config.error().message();
  }
}

TEST_F(ConfigTest, ExplicitMissingFileIsNotFoundAndDirectoryIsRead) {
  auto missing = load_config(home_.path() / "none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "config file not found: " + (home_.path() / "none.json").string());

  std::filesystem::create_directories(home_.path() / ".quillvane/config.json");
  auto directory = load_config(std::nullopt);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ConfigError::Kind::Read);
  EXPECT_TRUE(directory.error().message().starts_with("failed to read config "));

  auto bad_utf8 = load_config(home_.write("bad.json", "{\"token\":\"\xFF\"}"));
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error().kind, ConfigError::Kind::Read);
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  write_config(R"({"token":"file","port":1000,"acpIdleSuspendMinutes":30})");
  token_env_.set("");
  relay_url_env_.set("");
  relay_client_url_env_.set("c");
  daemon_id_env_.set(" d ");
  idle_suspend_env_.set("abc");
  struct PortCase {
    const char* value;
    std::uint16_t expected;
  };
  for (PortCase c : {PortCase{"+8080", 8080}, {"08080", 8080}, {"0", 0}, {" 8080", 1000},
                     {"65536", 1000}, {"", 1000}, {"+", 1000}, {"-1", 1000}}) {
    port_env_.set(c.value);
    auto config = load_config(std::nullopt);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->port, c.expected) << c.value;
    EXPECT_EQ(config->token, "");
    EXPECT_EQ(config->relay_url, "");
    EXPECT_EQ(config->relay_client_url, "c");
    EXPECT_EQ(config->daemon_id, " d ");
    EXPECT_EQ(config->acp_idle_suspend_minutes, 30u);
  }
  idle_suspend_env_.set("+18446744073709551615");
  EXPECT_EQ(load_config(std::nullopt)->acp_idle_suspend_minutes, 18446744073709551615u);
}

TEST_F(ConfigTest, RelayUrlResolution) {
  LoadedConfig config;
  EXPECT_EQ(resolve_relay_url(config, std::nullopt), kDefaultRelayUrl);
  EXPECT_TRUE(std::string_view(kDefaultRelayUrl).starts_with("wss://"));
  EXPECT_TRUE(std::string_view(kDefaultRelayUrl).ends_with("/ws/daemon"));
  config.relay_url = "";
  EXPECT_EQ(resolve_relay_url(config, std::nullopt), "");
  EXPECT_EQ(resolve_relay_url(config, "wss://flag"), "wss://flag");
  EXPECT_EQ(resolve_relay_url(config, ""), "");
}

}  // namespace
}  // namespace qv::cli
