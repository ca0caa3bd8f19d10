#include "core/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qv::core {
namespace {

class EnvTest : public testing::Test {
 protected:
  static constexpr const char* kName = "QV_CORE_TEST_VAR";
  void set(const char* value) { var_.set(value); }
  test_support::ScopedEnv var_{kName, nullptr};
};

TEST_F(EnvTest, NonUtf8CountsAsUnset) {
  EXPECT_EQ(env_var(kName), std::nullopt);
  set("");
  EXPECT_EQ(env_var(kName), "");
  set("caf\xc3\xa9");
  EXPECT_EQ(env_var(kName), "caf\xc3\xa9");
  set("caf\xe9");
  EXPECT_EQ(env_var(kName), std::nullopt);
  EXPECT_EQ(env_raw(kName), "caf\xe9");
}

TEST(EnvNumber, FollowsTheNumberRule) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> value;
  };
  const Case cases[] = {
      {"0", 0},         {"7780", 7780},   {"+7780", 7780},    {"007", 7},     {"65535", 65535},
      {"65536", {}},    {"", {}},         {"+", {}},          {"-1", {}},     {" 1", {}},
      {"1 ", {}},       {"1_000", {}},    {"++1", {}},        {"0x10", {}},   {"\xd9\xa1", {}},  // Arabic-Indic one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_number<std::uint16_t>(c.text), c.value) << c.text;
  }
  EXPECT_EQ(parse_env_number<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_env_number<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST_F(EnvTest, NumberFallsBackToDefault) {
  EXPECT_EQ(env_number<std::uint32_t>(kName, 60u), 60u);
  set("+15");
  EXPECT_EQ(env_number<std::uint32_t>(kName, 60u), 15u);
  set("15 ");
  EXPECT_EQ(env_number<std::uint32_t>(kName, 60u), 60u);
  set("4294967296");
  EXPECT_EQ(env_number<std::uint32_t>(kName, 60u), 60u);
}

}  // namespace
}  // namespace qv::core
