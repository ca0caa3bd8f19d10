// The deterministic history that the crash test's child writes: event i is
// the same in every process, so any loaded history can be checked as a prefix.
#pragma once

#include <string>

#include "json/json.h"

namespace qv::records::test {

inline json::Json crash_event(size_t i) {
  json::Json e = json::Json::object();
  e["t"] = i % 7 == 0 ? "user_message" : "chunk";
  e["i"] = i;
  e["data"] = std::string(10 + (i * 37) % 200, static_cast<char>('a' + i % 26));
  return e;
}

inline json::Json crash_session(size_t updated_at) {
  json::Json s = json::Json::object();
  s["id"] = "crash";
  s["status"] = "active";
  s["updated_at"] = updated_at;
  return s;
}

}  // namespace qv::records::test
