// One enrolled phone's script for sealed_script_phone.mjs, through the relay
// or the local server: it starts a session in `first`; once `go` exists it
// asks (sealed) for a new session in `second`, whose folder probe the test
// holds; once `go_on` exists it sends a sealed DELETE of the first session
// and right behind it a prompt to it, and writes `sent`. It ends once it has
// the DELETE's reply and the prompt's outcome (its refusal or its turn).
//
//   const Json script = end_then_prompt_script(first, second, files);
//   ... run the phone, hold the probe, let it go ...
//   EXPECT_EQ(end_then_prompt_order(out), "") << out.dump();
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test_support {

struct EndThenPromptFiles {
  std::filesystem::path ready;  // written once the first session has started
  std::filesystem::path go;
  std::filesystem::path go_on;
  std::filesystem::path sent;  // written once the DELETE and the prompt are sent
};

inline nlohmann::ordered_json end_then_prompt_script(const std::filesystem::path& first,
                                                     const std::filesystem::path& second,
                                                     const EndThenPromptFiles& files) {
  using Json = nlohmann::ordered_json;
  return Json::array({
      Json{{"send", {{"t", "start_session"}, {"agent_id", "test-agent"}, {"cwd", first.string()}}}},
      Json{{"wait", {{"t", "session_started"}}}, {"save", {{"session", "session_id"}}}},
      Json{{"write", files.ready.string()}},
      Json{{"after", files.go.string()}},
      Json{{"send",
            {{"t", "rest_request"}, {"id", "q-start"}, {"method", "POST"}, {"path", "/sessions"},
             {"body", {{"agent_id", "test-agent"}, {"cwd", second.string()}}}}}},
      Json{{"after", files.go_on.string()}},
      Json{{"send", {{"t", "rest_request"}, {"id", "q-end"}, {"method", "DELETE"}, {"path", "/sessions/$session"}}}},
      Json{{"send", {{"t", "prompt"}, {"session_id", "$session"}, {"text", "hello"}}}},
      Json{{"write", files.sent.string()}},
      Json{{"wait", {{"t", "rest_response"}, {"id", "q-end"}}}},
      Json{{"wait_any",
            Json::array({Json{{"t", "error"}, {"session_id", "$session"}},
                         Json{{"t", "turn_done"}, {"session_id", "$session"}}})}},
  });
}

// Empty when the DELETE was answered first and the prompt then found no
// session; else what went wrong.
inline std::string end_then_prompt_order(const nlohmann::ordered_json& out) {
  const std::string session = out["saved"].value("session", "");
  std::vector<std::string> order;
  for (const auto& m : out["received"]) {
    if (m.value("t", "") == "rest_response") order.push_back("rest " + m.value("id", ""));
    if (m.value("session_id", "") != session) continue;
    if (m.value("t", "") == "error") {
      order.push_back("error " + m.value("message", ""));
    } else {
      order.push_back(m.value("t", ""));
    }
  }
  const auto end = std::find(order.begin(), order.end(), "rest q-end");
  const auto refused = std::find(order.begin(), order.end(), "error Session not found or no longer running");
  if (std::find(order.begin(), order.end(), "turn_done") != order.end()) return "the prompt's turn ran";
  if (end == order.end()) return "the DELETE was not answered";
  if (refused == order.end()) return "the prompt was not refused for want of a session";
  if (refused < end) return "the prompt was answered before the end";
  return "";
}

}  // namespace qv::test_support
