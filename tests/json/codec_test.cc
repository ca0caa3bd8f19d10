#include "json/codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/writer.h"
#include "support/tagged_union_cases.h"

namespace qv::json::test {

struct CreateSessionRequest {
  std::string agent_id;
  std::string cwd;
  std::optional<bool> persist;
  std::optional<std::string> launch_mode;
  std::optional<std::string> initial_model;
  std::optional<std::string> initial_mode_id;
  std::optional<std::map<std::string, std::string>> initial_config_values;
};

struct RecentLaunch {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> label;
  int64_t last_used_at = 0;
  uint64_t use_count = 1;
};

struct Numbers {
  uint32_t u = 0;
  int32_t i = 0;
  double f = 0;
  std::optional<std::string> installed_version;  // required, may be null
};

enum class TerminalSource { Shell, Discovered, Recent, Manual };

struct Holder {
  TerminalSource source = TerminalSource::Shell;
  std::vector<CreateSessionRequest> list;
};

// A small tagged union with the rules of the client messages.
struct Interrupt {
  std::string session_id;
};
struct TerminalList {};
struct Auth {
  std::string credential;
};
using Message = std::variant<Auth, Interrupt, TerminalList>;

}  // namespace qv::json::test

namespace qv::json {
using namespace test;
template <>
struct Record<CreateSessionRequest> {
  static constexpr std::string_view name = "CreateSessionRequest";
  static constexpr auto fields = std::tuple{
      req("agent_id", &CreateSessionRequest::agent_id), req("cwd", &CreateSessionRequest::cwd),
      opt("persist", &CreateSessionRequest::persist), opt("launch_mode", &CreateSessionRequest::launch_mode),
      opt("initial_model", &CreateSessionRequest::initial_model),
      opt("initial_mode_id", &CreateSessionRequest::initial_mode_id),
      opt("initial_config_values", &CreateSessionRequest::initial_config_values)};
};
template <>
struct Record<RecentLaunch> {
  static constexpr std::string_view name = "RecentLaunch";
  static constexpr auto fields =
      std::tuple{opt("command", &RecentLaunch::command), dflt("args", &RecentLaunch::args),
                 opt("label", &RecentLaunch::label), req("last_used_at", &RecentLaunch::last_used_at),
                 dflt("use_count", &RecentLaunch::use_count)};
};
template <>
struct Record<Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::tuple{req("u", &Numbers::u), req("i", &Numbers::i), req("f", &Numbers::f),
                                            req("installed_version", &Numbers::installed_version)};
};
template <>
struct EnumNames<TerminalSource> {
  static constexpr std::array<std::string_view, 4> names = {"shell", "discovered", "recent", "manual"};
};
template <>
struct Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{dflt("source", &Holder::source), dflt("list", &Holder::list)};
};
template <>
struct Record<Interrupt> {
  static constexpr std::string_view name = "Interrupt";
  static constexpr std::string_view expecting = "struct variant Message::Interrupt";
  static constexpr auto fields = std::tuple{req("session_id", &Interrupt::session_id)};
};
template <>
struct Record<TerminalList> {
  static constexpr std::string_view name = "TerminalList";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Auth> {
  static constexpr std::string_view name = "Auth";
  static constexpr auto fields = std::tuple{dflt("credential", &Auth::credential)};
};
template <>
struct Tagged<Message> {
  static constexpr std::string_view key = "t";
  static constexpr std::string_view name = "Message";
  static constexpr std::array<std::string_view, 3> tags = {"auth", "interrupt", "terminal_list"};
};
}  // namespace qv::json

namespace qv::json::test {
namespace {

template <class T>
std::string text_error(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? std::string("ok") : r.error().text_with_path();
}

template <class T>
std::string value_error(std::string_view text) {
  auto j = parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  auto r = from_value<T>(*j);
  return r ? std::string("ok") : r.error().text_with_path();
}

TEST(JsonCodec, RecordReadingErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"agent_id":"a","cwd":"/p"})", "ok"},
      {R"({"agent_id":"a","agent_id":"a","cwd":"/p"})", "duplicate field `agent_id` at line 1 column 26"},
      {"{}", "missing field `agent_id` at line 1 column 2"},
      {R"({"cwd":"/p"})", "missing field `agent_id` at line 1 column 12"},
      {R"({"agent_id":null,"cwd":"/p"})", "agent_id: invalid type: null, expected a string at line 1 column 16"},
      {R"({"agent_id":5,"cwd":"/p"})", "agent_id: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"agent_id":[1],"cwd":"/p"})", "agent_id: invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"agent_id":"a","cwd":"/p","persist":null})", "ok"},
      {R"({"x":[1,{"y":[]}],"agent_id":"a","cwd":"/p"})", "ok"},
      {R"(["a","/p",null,null,null,null,null])", "ok"},
      {R"(["a","/p"])", "invalid length 2, expected struct CreateSessionRequest with 7 elements at line 1 column 10"},
      {R"(["a","/p",null,null,null,null,null,1])", "trailing characters at line 1 column 36"},
      {R"({"agent_id":"a","cwd":"/p","initial_config_values":{"model":7}})",
       "initial_config_values.model: invalid type: integer `7`, expected a string at line 1 column 61"},
      {"5", "invalid type: integer `5`, expected struct CreateSessionRequest at line 1 column 1"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct CreateSessionRequest at line 1 column 6"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(text_error<CreateSessionRequest>(text), want) << text;
}

TEST(JsonCodec, ValueFormDiffers) {
  EXPECT_EQ(value_error<CreateSessionRequest>(R"({"agent_id":"a","cwd":"/p","persist":"yes"})"),
            "persist: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(value_error<CreateSessionRequest>(R"(["a","/p",null,null,null,null,null,1])"),
            "invalid length 8, expected fewer elements in array");
}

TEST(JsonCodec, NumbersTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"u":24,"i":-3,"f":1,"installed_version":null})", "ok"},
      {R"({"u":24.0,"i":0,"f":1,"installed_version":null})",
       "u: invalid type: floating point `24.0`, expected u32 at line 1 column 9"},
      {R"({"u":2.4e1,"i":0,"f":1,"installed_version":null})",
       "u: invalid type: floating point `24.0`, expected u32 at line 1 column 10"},
      {R"({"u":"24","i":0,"f":1,"installed_version":null})",
       "u: invalid type: string \"24\", expected u32 at line 1 column 9"},
      {R"({"u":-24,"i":0,"f":1,"installed_version":null})",
       "u: invalid value: integer `-24`, expected u32 at line 1 column 8"},
      {R"({"u":4294967296,"i":0,"f":1,"installed_version":null})",
       "u: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"u":1,"i":2147483648,"f":1,"installed_version":null})",
       "i: invalid value: integer `2147483648`, expected i32 at line 1 column 21"},
      {R"({"u":1,"i":0,"f":1})", "missing field `installed_version` at line 1 column 19"},
      {R"({"u":1,"i":0,"f":true,"installed_version":"1"})",
       "f: invalid type: boolean `true`, expected f64 at line 1 column 21"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(text_error<Numbers>(text), want) << text;
}

TEST(JsonCodec, DefaultsAndArrayCutOff) {
  auto r = read_text<RecentLaunch>(R"({"last_used_at":5})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->command);
  EXPECT_TRUE(r->args.empty());
  EXPECT_FALSE(r->label);
  EXPECT_EQ(r->use_count, 1u);
  EXPECT_EQ(text_error<RecentLaunch>(R"([null,[],null])"),
            "invalid length 3, expected struct RecentLaunch with 5 elements at line 1 column 14");
  auto four = read_text<RecentLaunch>(R"([null,[],null,9])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->use_count, 1u);
  EXPECT_EQ(text_error<RecentLaunch>(R"({"last_used_at":5,"args":null})"),
            "args: invalid type: null, expected a sequence at line 1 column 29");
}

TEST(JsonCodec, Enumerations) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"source":"recent"})", "ok"},
      {R"({"source":{"recent":null}})", "ok"},
      {R"({"source":"bogus"})",
       "source: unknown variant `bogus`, expected one of `shell`, `discovered`, `recent`, `manual` at line 1 column 17"},
      {R"({"source":{}})", "source: invalid value: map, expected map with a single key at line 1 column 10"},
      {R"({"source":5})", "source: invalid type: integer `5`, expected string or map at line 1 column 11"},
      {R"({"list":[{"agent_id":"a","cwd":"b"},{"agent_id":"a"}]})",
       "list[1]: missing field `cwd` at line 1 column 52"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(text_error<Holder>(text), want) << text;
}

TEST(JsonCodec, WritingLeavesOutAbsentOptionals) {
  CreateSessionRequest r{"a", "/p"};
  EXPECT_EQ(dump(to_value(r)), R"({"agent_id":"a","cwd":"/p"})");
  r.persist = true;
  r.initial_config_values = std::map<std::string, std::string>{{"model", "m"}};
  EXPECT_EQ(dump(to_value(r)), R"({"agent_id":"a","cwd":"/p","persist":true,"initial_config_values":{"model":"m"}})");
  Numbers n{1, -2, NAN, std::nullopt};
  EXPECT_EQ(dump(to_value(n)), R"({"u":1,"i":-2,"f":null,"installed_version":null})");
  n.f = 2;
  EXPECT_EQ(dump(to_value(n)), R"({"u":1,"i":-2,"f":2.0,"installed_version":null})");
}

TEST(JsonCodec, TaggedUnion) {
  for (const auto& c :
       test_support::tagged_union_cases("Message", "one of `auth`, `interrupt`, `terminal_list`")) {
    auto r = read_text<Message>(c.text);
    std::string got = r ? "ok:" + to_value(*r)["t"].get<std::string>() : r.error().text();
    EXPECT_EQ(got, c.want) << c.text;
  }
  // As an in-memory value, a repeated key already holds its last value.
  auto j = parse(R"({"t":"interrupt","session_id":"s1","session_id":"s2"})");
  auto v = from_value<Message>(*j);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<Interrupt>(*v).session_id, "s2");
  EXPECT_EQ(dump(to_value(Message{Interrupt{"s1"}})), R"({"t":"interrupt","session_id":"s1"})");
}

TEST(JsonCodec, DepthInsideUnknownKey) {
  auto nest = [](int n) {
    return R"({"t":"terminal_list","x":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_TRUE(read_text<Message>(nest(126)).has_value());
  auto r = read_text<Message>(nest(127));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// Any key order reads the same record, and a key given twice is still found
// wherever the search for the previous key stopped.
TEST(JsonCodec, KeysInAnyOrder) {
  for (std::string_view text :
       {R"({"agent_id":"a","cwd":"/p","persist":true,"launch_mode":"m"})",
        R"({"launch_mode":"m","persist":true,"cwd":"/p","agent_id":"a"})",
        R"({"cwd":"/p","x":1,"launch_mode":"m","agent_id":"a","persist":true})"}) {
    auto r = read_text<CreateSessionRequest>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(to_value(*r).dump(), R"({"agent_id":"a","cwd":"/p","persist":true,"launch_mode":"m"})") << text;
  }
  EXPECT_EQ(text_error<CreateSessionRequest>(R"({"cwd":"/p","agent_id":"a","cwd":"/q"})"),
            "duplicate field `cwd` at line 1 column 32");
  EXPECT_EQ(text_error<CreateSessionRequest>(R"({"persist":true,"agent_id":"a","persist":false,"cwd":"/p"})"),
            "duplicate field `persist` at line 1 column 40");
}

// take_value reads what from_value reads, moving texts and free JSON out of
// the value it is given.
TEST(JsonCodec, TakeValueMovesOut) {
  const std::string long_text(100, 'c');
  Json list = Json::array();
  list.push_back({{"agent_id", "agent-with-a-long-name"}, {"cwd", long_text}, {"initial_config_values", {{"k", "v"}}}});
  list.push_back({{"agent_id", "a"}, {"cwd", "/p"}});
  Json holder = {{"source", "recent"}, {"list", list}};
  auto copied = from_value<Holder>(holder);
  ASSERT_TRUE(copied);
  auto taken = take_value<Holder>(holder);
  ASSERT_TRUE(taken);
  EXPECT_EQ(to_value(*taken), to_value(*copied));
  EXPECT_EQ(holder["list"][0]["cwd"], "");
  EXPECT_EQ(holder["list"][0]["initial_config_values"]["k"], "");
  EXPECT_EQ(holder["source"], "recent");  // an enumeration's name is only read

  Json events = Json::array({Json{{"kind", long_text}}, Json{{"kind", "b"}}});
  auto moved = take_value<std::vector<Json>>(events);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)[0]["kind"], long_text);
  EXPECT_TRUE(events[0].is_null());
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace qv::json::test
