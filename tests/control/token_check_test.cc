// The token of the control channel's authentication line is compared whole:
// a token that is only close to the published one opens nothing.
#include <gtest/gtest.h>

#include "relay_control_fixture.h"

namespace qv::control::testing {
namespace {

TEST_F(RelayControlTest, OnlyTheWholeTokenAuthenticates) {
  start();
  const std::string token = metadata.token;
  ASSERT_EQ(token.size(), 43u);
  std::string last_changed = token;
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
  };
  const Case refused[] = {
      {"empty", ""},
      {"first byte", token.substr(0, 1)},
      {"all but the last byte", token.substr(0, token.size() - 1)},
      {"one byte more", token + "A"},
      {"twice", token + token},
      {"last byte changed", last_changed},
  };
  // Each line carries a request behind it, which a connection that got in
  // would serve: stopping the daemon.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    RawClient client(metadata.port);
    ASSERT_TRUE(client.send(write_auth_line(c.token) + "\n{\"cmd\":\"shutdown\"}\n"));
    ASSERT_TRUE(client.closed_within());
    EXPECT_EQ(client.unread(), "{\"event\":\"error\",\"reason\":\"unauthorized\"}\n");
    EXPECT_EQ(stops(), 0);
  }

  // The same line with the whole token is served.
  RawClient client(metadata.port);
  ASSERT_TRUE(client.send(write_auth_line(token) + "\n{\"cmd\":\"shutdown\"}\n"));
  ASSERT_TRUE(client.closed_within());
  EXPECT_EQ(client.unread(), "{\"event\":\"shutdown_ack\"}\n");
  EXPECT_EQ(stops(), 1);
}

}  // namespace
}  // namespace qv::control::testing
