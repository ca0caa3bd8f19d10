// The reading rules every internally tagged union of the protocol follows,
// as rows over three of its variants: `auth`, `interrupt` (one field,
// `session_id`) and `terminal_list` (none). The typed reader and the phone
// message reader both run them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::test_support {

struct TaggedUnionCase {
  std::string text;
  std::string want;  // "ok:<tag>" or the error text
};

// `union_name` as the errors name it; `tags`: "one of `a`, `b`, ..." as an
// unknown tag's error lists them.
inline std::vector<TaggedUnionCase> tagged_union_cases(std::string_view union_name, std::string_view tags) {
  const std::string name(union_name);
  return {
      {R"({"t":"terminal_list"})", "ok:terminal_list"},
      {R"({"a":1,"t":"terminal_list","b":[{"c":null}]})", "ok:terminal_list"},
      {R"({"session_id":"s1","t":"interrupt"})", "ok:interrupt"},
      {R"({"t":"interrupt"})", "missing field `session_id` at line 1 column 17"},
      {"{}", "missing field `t` at line 1 column 2"},
      {"[]", "missing field `t` at line 1 column 2"},
      {R"({"t":"Interrupt","session_id":"s1"})",
       "unknown variant `Interrupt`, expected " + std::string(tags) + " at line 1 column 16"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum " + name + " at line 1 column 4"},
      {R"({"t":"interrupt","t":"interrupt","session_id":"s1"})", "duplicate field `t` at line 1 column 20"},
      {R"({"t":"interrupt","session_id":"s1","session_id":"s2"})",
       "duplicate field `session_id` at line 1 column 53"},
      {R"(["interrupt","s1"])", "ok:interrupt"},
      {R"(["auth"])", "ok:auth"},
      {R"(["terminal_list"])", "ok:terminal_list"},
      {R"(["terminal_list",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 19"},
      {R"(["interrupt"])",
       "invalid length 0, expected struct variant " + name + "::Interrupt with 1 element at line 1 column 13"},
      {R"(["interrupt","s1","x"])", "invalid length 2, expected 1 element in sequence at line 1 column 22"},
      {"{\"t\":\"interrupt\",\"session_id\":\"s1\"} \t\r\n", "ok:interrupt"},
      {R"({"t":"interrupt","session_id":"s1"}x)", "trailing characters at line 1 column 36"},
  };
}

}  // namespace qv::test_support
