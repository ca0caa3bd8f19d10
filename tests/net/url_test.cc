#include "net/url.h"

#include <gtest/gtest.h>

#include "net/form_urlencoded.h"

namespace qv::net {
namespace {

TEST(ParseUrl, SerializesTheWayTheStandardDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:9000/ws/daemon", "ws://127.0.0.1:9000/ws/daemon"},
      {"  WSS://Example.COM:443/A/b?Q=1#F \n", "wss://example.com/A/b?Q=1#F"},
      {"ws://h", "ws://h/"},
      {"http://h:80/", "http://h/"},
      {"https://h:0443/", "https://h/"},
      {"wss://h:8443", "wss://h:8443/"},
      {"ws://h/a/./b/../../c/", "ws://h/c/"},
      {"ws://h/a/%2e%2E/b", "ws://h/b"},
      {"ws://h/..", "ws://h/"},
      {"ws:\\\\h\\a\\b", "ws://h/a/b"},
      {"ws:h/x", "ws://h/x"},
      {"ws:///x", "ws://x/"},
      {"ws://h/a b\"<>`{}", "ws://h/a%20b%22%3C%3E%60%7B%7D"},
      {"ws://h/?a b'\"#frag ment", "ws://h/?a%20b%27%22#frag%20ment"},
      {"foo://h/?a b'", "foo://h/?a%20b'"},
      {"ws://h/\xc3\xa9", "ws://h/%C3%A9"},
      {"ws://u%20s:p@h/", "ws://u%20s:p@h/"},
      {"ws://u s:p:q@h/", "ws://u%20s:p%3Aq@h/"},
      {"ws://0x7f.0.0.1/", "ws://127.0.0.1/"},
      {"ws://2130706433/", "ws://127.0.0.1/"},
      {"ws://0177.1/", "ws://127.0.0.1/"},
      {"ws://127.0.0.1./", "ws://127.0.0.1/"},
      {"ws://[::1]:9000/", "ws://[::1]:9000/"},
      {"ws://[0:0:0:0:0:0:0:1]/", "ws://[::1]/"},
      {"ws://[1:0:0:2:0:0:0:3]/", "ws://[1:0:0:2::3]/"},
      {"ws://[1:0:0:0:2:0:0:3]/", "ws://[1::2:0:0:3]/"},
      {"ws://[::ffff:1.2.3.4]/", "ws://[::ffff:102:304]/"},
      {"ws://[ABCD::]/", "ws://[abcd::]/"},
      {"ws://ex%41mple.com/", "ws://example.com/"},
      {"foo://Opaque.Host:5/p", "foo://Opaque.Host:5/p"},
      {"foo:opaque path", "foo:opaque path"},
      {"mailto:x@y", "mailto:x@y"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error().message();
    EXPECT_EQ(url->serialize(), expected) << input;
  }
}

TEST(ParseUrl, RefusesWhatTheStandardRefuses) {
  for (const char* input : {"", "/relative", "no scheme", "1ws://h/", "ws://", "ws://h:65536/", "ws://h:1a/",
                            "ws://a:b:c/", "ws://u@/", "ws://[::1/", "ws://[1::2::3]/", "ws://[1:2:3:4:5:6:7:8:9]/",
                            "ws://1.2.3.4.5/", "ws://1.2.3.256/", "ws://0x100000000/", "ws://h h/", "ws://h%/",
                            "ws://h%00/", "ws://h<x/", "ws://caf\xc3\xa9.example/", "foo://a b/"}) {
    EXPECT_FALSE(parse_url(input)) << input;
  }
}

TEST(ParseUrl, GivesWhatAConnectionNeeds) {
  auto url = parse_url("wss://relay.example/ws/daemon?a=1#x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port_or_default(), 443);
  EXPECT_EQ(url->request_target(), "/ws/daemon?a=1");
  EXPECT_EQ(*url->host, "relay.example");
  EXPECT_EQ(parse_url("ws://h:81")->port_or_default(), 81);
  EXPECT_EQ(parse_url("foo://h/")->port_or_default(), std::nullopt);
}

TEST(FormUrlencoded, ReadsAndWritesPairs) {
  const FormPairs pairs = parse_form_urlencoded("a=1&&b=x+y%20z&flag&=v&c=%zz&d=%e2%82%ac&e=%ff&f=a=b");
  const FormPairs expected = {{"a", "1"},       {"b", "x y z"},  {"flag", ""}, {"", "v"},
                              {"c", "%zz"},     {"d", "\xe2\x82\xac"}, {"e", "\xef\xbf\xbd"}, {"f", "a=b"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(serialize_form_urlencoded({{"a b", "*-._~!"}, {"", ""}, {"k", "\xe2\x82\xac&="}}),
            "a+b=*-._%7E%21&=&k=%E2%82%AC%26%3D");
  EXPECT_EQ(serialize_form_urlencoded({}), "");
}

}  // namespace
}  // namespace qv::net
