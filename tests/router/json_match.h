// Comparing a reply body with an expected one that holds placeholders for
// generated values: "<any>", "<uuid>" (a lower-case version 4 UUID),
// "<int>", "<string>"; an object with a "..." member checks only the
// members it lists, wherever they stand.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "json/json.h"
#include "json/writer.h"

namespace qv::router::testing {

inline bool json_matches(const json::Json& expected, const json::Json& actual) {
  if (expected.is_string()) {
    const std::string& e = expected.get_ref<const std::string&>();
    if (e == "<any>") return true;
    if (e == "<int>") return actual.is_number_integer();
    if (e == "<string>") return actual.is_string();
    if (e == "<uuid>") {
      if (!actual.is_string()) return false;
      const std::string& text = actual.get_ref<const std::string&>();
      auto uuid = core::parse_uuid(text);
      return uuid && uuid->hyphenated() == text && text[14] == '4';
    }
  }
  if (expected.is_object() && actual.is_object()) {
    if (expected.contains("...")) {
      for (auto e = expected.begin(); e != expected.end(); ++e) {
        if (e.key() == "...") continue;
        auto a = actual.find(e.key());
        if (a == actual.end() || !json_matches(*e, *a)) return false;
      }
      return true;
    }
    if (expected.size() != actual.size()) return false;
    auto a = actual.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
      if (a.key() != e.key() || !json_matches(*e, *a)) return false;
    }
    return true;
  }
  if (expected.is_array() && actual.is_array()) {
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!json_matches(expected[i], actual[i])) return false;
    }
    return true;
  }
  return expected == actual;
}

inline ::testing::AssertionResult matches(const json::Json& expected, const json::Json& actual) {
  if (json_matches(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << json::dump(expected) << "\n  actual " << json::dump(actual);
}

}  // namespace qv::router::testing
