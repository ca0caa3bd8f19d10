// The registry of open permission requests and the answer rules.
#include "bridge/permission_registry.h"

#include <gtest/gtest.h>

#include "core/log_capture.h"

namespace qv::bridge {
namespace {

using acp::PermissionOption;
using acp::PermissionOptionKind;
using json::Json;

std::vector<PermissionOption> options_of(std::initializer_list<PermissionOptionKind> kinds) {
  std::vector<PermissionOption> out;
  int i = 0;
  for (auto kind : kinds) {
    std::string id = std::string(acp::wire_name(kind)) + "-" + std::to_string(i++);
    out.push_back({id, id, kind});
  }
  return out;
}

TEST(PermissionAnswerRules, Table) {
  using K = PermissionOptionKind;
  const auto all = options_of({K::kRejectOnce, K::kAllowOnce, K::kAllowAlways, K::kRejectAlways});
  const auto rejects = options_of({K::kRejectOnce, K::kRejectAlways});
  const auto allows = options_of({K::kAllowAlways});
  struct Case {
    const char* name;
    std::vector<PermissionOption> options;
    std::optional<PermissionAnswer> answer;
    std::optional<std::string> expected;  // nullopt: cancelled
  };
  const Case cases[] = {
      {"option id wins over allow", all, PermissionAnswer{"reject_always-3", true}, "reject_always-3"},
      {"option id without allow", all, PermissionAnswer{"allow_once-1", std::nullopt}, "allow_once-1"},
      {"unknown option, allow", all, PermissionAnswer{"x", true}, "allow_once-1"},
      {"unknown option, reject", all, PermissionAnswer{"x", false}, "reject_once-0"},
      {"unknown option, no allow", all, PermissionAnswer{"x", std::nullopt}, std::nullopt},
      {"allow alone", all, PermissionAnswer{std::nullopt, true}, "allow_once-1"},
      {"reject alone", all, PermissionAnswer{std::nullopt, false}, "reject_once-0"},
      {"allow always is an allow kind", allows, PermissionAnswer{std::nullopt, true}, "allow_always-0"},
      {"allow with only rejects", rejects, PermissionAnswer{std::nullopt, true}, std::nullopt},
      {"reject with only allows", allows, PermissionAnswer{std::nullopt, false}, std::nullopt},
      {"no options, option id", {}, PermissionAnswer{"allow_once-1", true}, std::nullopt},
      {"no options, allow", {}, PermissionAnswer{std::nullopt, true}, std::nullopt},
      {"neither field", all, PermissionAnswer{}, std::nullopt},
      {"closed unanswered", all, std::nullopt, std::nullopt},
      {"option ids compare exactly", all, PermissionAnswer{"ALLOW_ONCE-1", false}, "reject_once-0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_permission_outcome(c.options, c.answer).selected_option_id, c.expected) << c.name;
  }
}

// "perm-", the run's prefix, "-" and a count: the prefix stays within the
// process, the count goes up by one.
TEST(PermissionRequestIds, CountUpAcrossTheProcessBehindOnePrefix) {
  std::string a = next_permission_request_id();
  std::string b = next_permission_request_id();
  ASSERT_TRUE(a.starts_with("perm-"));
  const std::size_t cut = a.rfind('-');
  ASSERT_EQ(cut, 13u) << a;
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), 13u) << a;
  EXPECT_EQ(b.substr(0, cut + 1), a.substr(0, cut + 1));
  EXPECT_EQ(std::stoull(b.substr(cut + 1)), std::stoull(a.substr(cut + 1)) + 1);
}

Json message_for(const std::string& id, const std::string& session) {
  Json m = Json::object();
  m["request_id"] = id;
  m["session_id"] = session;
  m["t"] = "permission_request";
  return m;
}

TEST(PermissionRegistry, AnswerTakesTheEntryOutOnce) {
  core::log::LogCapture logs("debug");
  PermissionRegistry registry;
  auto [tx, rx] = async::make_oneshot<PermissionAnswer>();
  registry.insert("perm-7", {message_for("perm-7", "s1"), {}, std::move(tx)});
  EXPECT_EQ(registry.size(), 1u);

  EXPECT_TRUE(answer_permission_request(registry, "perm-7", {"o", true}));
  EXPECT_EQ(registry.size(), 0u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->option_id, "o");
  EXPECT_EQ(got->allow, true);
  EXPECT_FALSE(logs.contains("unknown"));

  EXPECT_FALSE(answer_permission_request(registry, "perm-7", {"o", true}));
  EXPECT_TRUE(logs.contains("DEBUG quillvane::session: permission_response for unknown request; ignoring request_id=perm-7"));
}

TEST(PermissionRegistry, AnswerForAGoneWaiterIsDroppedQuietly) {
  PermissionRegistry registry;
  auto [tx, rx] = async::make_oneshot<PermissionAnswer>();
  registry.insert("perm-1", {message_for("perm-1", "s1"), {}, std::move(tx)});
  rx.close();
  EXPECT_TRUE(registry.answer("perm-1", {}));
  EXPECT_EQ(registry.size(), 0u);
}

TEST(PermissionRegistry, SessionQueriesAndRemoval) {
  PermissionRegistry registry;
  auto [tx1, rx1] = async::make_oneshot<PermissionAnswer>();
  auto [tx2, rx2] = async::make_oneshot<PermissionAnswer>();
  auto [tx3, rx3] = async::make_oneshot<PermissionAnswer>();
  // "perm-10" sorts before "perm-9" but was opened later.
  registry.insert("perm-9", {message_for("perm-9", "s1"), {}, std::move(tx1)});
  registry.insert("perm-10", {message_for("perm-10", "s1"), {}, std::move(tx2)});
  registry.insert("perm-11", {message_for("perm-11", "s2"), {}, std::move(tx3)});

  EXPECT_EQ(registry.message_for_session("s1")->at("request_id"), "perm-9");
  EXPECT_EQ(registry.message_for_session("s2")->at("request_id"), "perm-11");
  EXPECT_FALSE(registry.message_for_session("s3").has_value());

  EXPECT_EQ(registry.remove_session("s1"), 2u);
  EXPECT_EQ(registry.size(), 1u);
  // Closed without an answer: the waiting side reads the end, i.e. cancelled.
  EXPECT_EQ(rx1.try_recv().error(), async::TryRecvError::closed);
  EXPECT_EQ(rx2.try_recv().error(), async::TryRecvError::closed);
  EXPECT_EQ(rx3.try_recv().error(), async::TryRecvError::empty);
  EXPECT_FALSE(registry.message_for_session("s1").has_value());

  EXPECT_TRUE(registry.remove("perm-11"));
  EXPECT_FALSE(registry.remove("perm-11"));
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace qv::bridge
