// What a request brings in: query records, bodies with their error classes,
// the HTML test, the validation report and the credential header.
#include <gtest/gtest.h>

#include <string>

#include "quillvane-api/models/body.h"
#include "quillvane-api/models/encode.h"
#include "quillvane-api/models/query.h"
#include "quillvane-api/models/validation.h"

namespace qv::api {
namespace {

template <class Q>
std::string query(std::string_view text) {
  auto r = parse_query<Q>(text);
  if (!r) return "error: " + r.error().text();
  return write_json(json::Json(json::to_value(*r)));
}

}  // namespace
}  // namespace qv::api

// Query records are written here only to show what was read.
template <>
struct qv::json::Record<qv::api::DaemonIdQueryParams> {
  using T = qv::api::DaemonIdQueryParams;
  static constexpr std::string_view name = "DaemonIdQueryParams";
  static constexpr auto fields = std::tuple{opt("daemon_id", &T::daemon_id)};
};
template <>
struct qv::json::Record<qv::api::LoadTurnQueryParams> {
  using T = qv::api::LoadTurnQueryParams;
  static constexpr std::string_view name = "LoadTurnQueryParams";
  static constexpr auto fields = std::tuple{opt("daemon_id", &T::daemon_id), req("event_index", &T::event_index)};
};
template <>
struct qv::json::Record<qv::api::LoadHistoryQueryParams> {
  using T = qv::api::LoadHistoryQueryParams;
  static constexpr std::string_view name = "LoadHistoryQueryParams";
  static constexpr auto fields = std::tuple{opt("daemon_id", &T::daemon_id), opt("before", &T::before),
                                            opt("limit", &T::limit), opt("thinning_version", &T::thinning_version)};
};
template <>
struct qv::json::Record<qv::api::ListDirQueryParams> {
  using T = qv::api::ListDirQueryParams;
  static constexpr std::string_view name = "ListDirQueryParams";
  static constexpr auto fields = std::tuple{opt("daemon_id", &T::daemon_id), req("path", &T::path)};
};
template <>
struct qv::json::Record<qv::api::GetLaunchPrefsQueryParams> {
  using T = qv::api::GetLaunchPrefsQueryParams;
  static constexpr std::string_view name = "GetLaunchPrefsQueryParams";
  static constexpr auto fields =
      std::tuple{opt("daemon_id", &T::daemon_id), req("agent_id", &T::agent_id), opt("cwd", &T::cwd)};
};

namespace qv::api {
namespace {

TEST(ApiQuery, ReadsByTheQueryRules) {
  struct Row {
    std::string (*read)(std::string_view);
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {&query<LoadTurnQueryParams>, "", "error: missing field `event_index`"},
      {&query<LoadTurnQueryParams>, "event_index=", "error: event_index: cannot parse integer from empty string"},
      // "+" is a blank in a query; the sign must be sent as %2B.
      {&query<LoadTurnQueryParams>, "event_index=+7", "error: event_index: invalid digit found in string"},
      {&query<LoadTurnQueryParams>, "event_index=%2B7", R"({"event_index":7})"},
      {&query<LoadTurnQueryParams>, "event_index=-1", R"({"event_index":-1})"},
      {&query<LoadTurnQueryParams>, "event_index=-", "error: event_index: invalid digit found in string"},
      {&query<LoadTurnQueryParams>, "event_index=7&event_index=8", "error: event_index: unsupported value"},
      {&query<LoadTurnQueryParams>, "event_index=2147483648",
       "error: event_index: number too large to fit in target type"},
      {&query<LoadTurnQueryParams>, "event_index=-2147483649",
       "error: event_index: number too small to fit in target type"},
      {&query<LoadTurnQueryParams>, "event_index=1.5", "error: event_index: invalid digit found in string"},
      {&query<LoadTurnQueryParams>, "event_index=%201", "error: event_index: invalid digit found in string"},
      {&query<LoadHistoryQueryParams>, "limit=&before=5", R"({"before":5})"},
      {&query<LoadHistoryQueryParams>, "limit=1.5", "error: limit: invalid digit found in string"},
      {&query<LoadHistoryQueryParams>, "before=9223372036854775807&limit=2147483647",
       R"({"before":9223372036854775807,"limit":2147483647})"},
      {&query<LoadHistoryQueryParams>, "limit=&before=", "{}"},
      {&query<ListDirQueryParams>, "daemon_id=a&daemon_id=b", "error: daemon_id: unsupported value"},
      {&query<ListDirQueryParams>, "path=", R"({"path":""})"},
      {&query<ListDirQueryParams>, "path=a+b%2Fc", R"({"path":"a b/c"})"},
      {&query<ListDirQueryParams>, "daemon_id=&path=x", R"({"path":"x"})"},
      {&query<ListDirQueryParams>, "foo=1&path=x&foo=2", R"({"path":"x"})"},
      {&query<ListDirQueryParams>, "path=%FF", "{\"path\":\"\xEF\xBF\xBD\"}"},
      {&query<DaemonIdQueryParams>, "daemon_id=&daemon_id=", "error: daemon_id: unsupported value"},
      {&query<DaemonIdQueryParams>, "&&&", "{}"},
      {&query<DaemonIdQueryParams>, "x=1", "{}"},
      {&query<GetLaunchPrefsQueryParams>, "agent_id=a&cwd=", R"({"agent_id":"a"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.read(r.in), r.out) << r.in;
}

struct BodyRow {
  const char* in;
  const char* out;  // the record written back, "none", or "class: text"
};

template <class T>
std::string body(std::string_view text) {
  auto r = parse_body<T>(text);
  if (!r) {
    const char* cls = r.error().error_class == json::ErrorClass::Data     ? "data"
                      : r.error().error_class == json::ErrorClass::Syntax ? "syntax"
                                                                          : "eof";
    return std::string(cls) + ": " + r.error().text_with_path();
  }
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return "none";
    return write_json(**r);
  } else {
    return write_json(*r);
  }
}

TEST(ApiBody, CreateSessionBodyErrorsAndClasses) {
  const BodyRow rows[] = {
      {R"({"agent_id":"x"})", "data: missing field `cwd` at line 1 column 16"},
      {R"({"agent_id":5,"cwd":"c"})",
       "data: agent_id: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"agent_id":"x","cwd":"c"} {"a":1})", "syntax: trailing characters at line 1 column 28"},
      {R"({"agent_id":"a","agent_id":"a","cwd":"c"})", "data: duplicate field `agent_id` at line 1 column 26"},
      {"{}", "data: missing field `agent_id` at line 1 column 2"},
      {R"(["a","c",null,null,null,null,null])", R"({"agent_id":"a","cwd":"c"})"},
      {R"(["a","c"])",
       "data: invalid length 2, expected struct CreateSessionRequest with 7 elements at line 1 column 9"},
      {R"({"agent_id":null,"cwd":"c"})", "data: agent_id: invalid type: null, expected a string at line 1 column 16"},
      {R"({"agent_id":"a","cwd":"c","persist":null,"x":[1,{"y":[]}]})", R"({"agent_id":"a","cwd":"c"})"},
      {R"({"agent_id":"a","cwd":"c","initial_config_values":{"m":1}})",
       "data: initial_config_values.m: invalid type: integer `1`, expected a string at line 1 column 56"},
      {R"({"agent_id":"a")", "eof: EOF while parsing an object at line 1 column 15"},
      {"5", "data: invalid type: integer `5`, expected struct CreateSessionRequest at line 1 column 1"},
  };
  for (const BodyRow& r : rows) EXPECT_EQ(body<CreateSessionRequest>(r.in), r.out) << r.in;
  EXPECT_EQ(body<SetModelOptionOrderRequest>(R"({"scope":"s","config_id":"c","values":["a","b",3]})"),
            "data: values[2]: invalid type: integer `3`, expected a string at line 1 column 48");
}

TEST(ApiBody, CancelBodyIsOptionalNull) {
  const BodyRow rows[] = {
      {"null", "none"},
      {"  null  ", "none"},
      {"{}", "{}"},
      {"[true]", R"({"persist":true})"},
      {"", "eof: EOF while parsing a value at line 1 column 0"},
      {"nul", "eof: EOF while parsing a value at line 1 column 3"},
      {"nux", "syntax: expected ident at line 1 column 3"},
      {"null x", "syntax: trailing characters at line 1 column 6"},
      {"null null", "syntax: trailing characters at line 1 column 6"},
  };
  for (const BodyRow& r : rows) EXPECT_EQ(body<std::optional<CancelSessionRequest>>(r.in), r.out) << r.in;
}

TEST(ApiBody, UnknownKeysNestedDeepAreSkipped) {
  // Far past the reader's nesting limit, and far past what recursion would
  // survive on a small stack.
  const size_t depth = 500'000;
  std::string text = R"({"agent_id":"a","junk":)";
  text.append(depth, '[');
  text.append(depth, ']');
  text += R"(,"cwd":"c"})";
  EXPECT_EQ(body<CreateSessionRequest>(text), R"({"agent_id":"a","cwd":"c"})");
}

TEST(ApiValidation, ContainsHtml) {
  const std::pair<const char*, bool> rows[] = {
      {"<b>", true},
      {"</b>", true},
      {"<!-- x -->", true},
      {"<!x>", true},
      {"<!", true},
      {"<?x>", true},
      {"<?", true},
      {"</ x>", true},
      {"<!DOCTYPE html>", true},
      {"a < b", false},
      {"1<2", false},
      {"<3", false},
      {"x<", false},
      {"&lt;b&gt;", false},
      {"<b", false},
      {"</", false},
      {"a<b", false},
      {"a<b>", true},
      {"x<x>", true},
      {"</>", false},
      {"</>a<b>", true},
      {"<<b>", true},
      {"<a href='>'", false},
      {"<a href='>'>", true},
      {"<a b=\">\"", false},
      {"<a b = \">\" >", true},
      {"<a \"b>", true},
      {"<a b=x>", true},
      {"plain", false},
      {"", false},
      {"\xEF\xBB\xBF<b>", true},
  };
  for (const auto& [text, html] : rows) EXPECT_EQ(contains_html(text), html) << text;
  EXPECT_TRUE(contains_html(std::string("a\0b", 3)));
  EXPECT_TRUE(contains_html(std::string("<b\0", 3)));
}

TEST(ApiValidation, ReportText) {
  CreateSessionRequest create{"<b>x</b>", "/p"};
  EXPECT_EQ(validate_create_session_body(create).text(),
            R"(body.agent_id: Validation error: xss detected [{"value": String("<b>x</b>")}])");
  create = {"a", "c<x>"};
  EXPECT_EQ(validate_create_session_body(create).text(),
            R"(body.cwd: Validation error: xss detected [{"value": String("c<x>")}])");
  create = {"a", "a<b"};
  EXPECT_TRUE(validate_create_session_body(create).empty());
  create = {"a", "c"};
  create.initial_config_values = std::map<std::string, std::string>{{"<i>", "v"}};
  EXPECT_EQ(validate_create_session_body(create).text(),
            R"(body.initial_config_values: Validation error: xss detected [{"value": Object {"<i>": String("v")}}])");
  create.initial_config_values = std::nullopt;
  create.initial_model = std::string("q\"\\\t\n\r", 6) + std::string(1, '\0');
  EXPECT_EQ(validate_create_session_body(create).text(),
            R"(body.initial_model: Validation error: xss detected [{"value": String("q\"\\\t\n\r\0")}])");

  SetModelOptionOrderRequest order{"s", std::nullopt, "c", {"a", "<b>", "<i>"}};
  EXPECT_EQ(
      validate_set_model_option_order_body(order).text(),
      R"(body.values: Validation error: xss detected [{"value": Array [String("a"), String("<b>"), String("<i>")]}])");
  order = {"<s>", std::nullopt, "<c>", {}};
  EXPECT_EQ(validate_set_model_option_order_body(order).text(),
            R"(body.scope: Validation error: xss detected [{"value": String("<s>")}])"
            R"(body.config_id: Validation error: xss detected [{"value": String("<c>")}])");
  EXPECT_TRUE(validate_cancel_session_body(CancelSessionRequest{true}).empty());
}

TEST(ApiValidation, CredentialHeaderConversion) {
  EXPECT_EQ(convert_header_value_to_string("a\tb").value(), "a\tb");
  EXPECT_EQ(convert_header_value_to_string("").value(), "");
  const std::pair<std::string, std::string> bad[] = {
      {"caf\xE9", R"("caf\xe9")"},
      {"ab\x01", R"("ab\x1")"},
      {"\"\x80", R"("\"\x80")"},
      {"\x7F", R"("\x7f")"},
  };
  for (const auto& [value, shown] : bad) {
    auto r = convert_header_value_to_string(value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unable to convert header " + shown + " to failed to convert header to a str");
  }
}

TEST(ApiBody, RequestBodiesWriteAbsentFieldsOut) {
  EXPECT_EQ(write_json(CancelSessionRequest{}), "{}");
  CreateSessionRequest create{"a", "c"};
  create.initial_config_values = std::map<std::string, std::string>{};
  EXPECT_EQ(write_json(create), R"({"agent_id":"a","cwd":"c","initial_config_values":{}})");
  EXPECT_EQ(write_json(SetModelOptionOrderRequest{"s", std::nullopt, "c", {"x"}}),
            R"({"scope":"s","config_id":"c","values":["x"]})");
}

}  // namespace
}  // namespace qv::api
