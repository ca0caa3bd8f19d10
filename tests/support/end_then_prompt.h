// An end sent behind a slow request, and a prompt sent behind the end, by
// one enrolled phone (sealed_script_phone.mjs) through the relay or the
// local server: it starts a session in `first`; then asks (sealed) for a
// new session in `second`, whose folder probe git holds; then sends a sealed
// DELETE of the first session and right behind it a prompt to it. Once both
// are sent and `kept_back` holds (the caller's seam), git goes on. The
// phone ends once it has the DELETE's reply and the prompt's outcome.
//
//   EXPECT_EQ(end_then_prompt(dir, {url, id, credential, secret, daemon_public}, first, second, git,
//                             [&] { return lines.held() == 2; }), "");
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/git_hold.h"
#include "support/node_script.h"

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
  if (!out.contains("saved")) return "the phone wrote nothing";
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

// The whole of it, with the phone's files in `dir` and `phone` its first
// arguments (URL, device id, credential, device secret, daemon public key):
// empty when the end went first; else what went wrong, and what the phone saw.
inline std::string end_then_prompt(const std::filesystem::path& dir, std::vector<std::string> phone,
                                   const std::filesystem::path& first, const std::filesystem::path& second,
                                   const GitHold& git, const std::function<bool()>& kept_back) {
  const auto until = [](const std::function<bool()>& done) {
    for (int look = 0; look < 3000; ++look) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const EndThenPromptFiles files{.ready = dir / "ready", .go = dir / "go", .go_on = dir / "go-on", .sent = dir / "sent"};
  const auto out_file = dir / "phone.json";
  phone.push_back(end_then_prompt_script(first, second, files).dump());
  phone.push_back(out_file.string());
  auto ran = std::async(std::launch::async, [phone = std::move(phone)]() mutable {
    return run_node_script("tests/phone/sealed_script_phone.mjs", std::move(phone), {}, std::chrono::seconds(180));
  });
  const auto exists = [](const std::filesystem::path& file) { return [file] { return std::filesystem::exists(file); }; };
  std::string failed;
  if (!until(exists(files.ready))) {
    failed = "no session started";
  } else {
    git.arm();
    std::ofstream(files.go) << "";
    if (!git.wait_held()) {
      failed = "the new session's probe never reached git";
    } else {
      std::ofstream(files.go_on) << "";
      if (!until(exists(files.sent))) failed = "the end and the prompt were never sent";
      else if (!until(kept_back)) failed = "the end and the prompt were not kept back";
    }
  }
  git.release();
  auto result = ran.get();
  if (!result) return "the phone did not run";
  if (!result->status.success()) return "the phone failed: " + result->out + result->err;
  if (!failed.empty()) return failed;
  std::ifstream in(out_file);
  const auto out = nlohmann::ordered_json::parse(in, nullptr, false);
  const std::string order = end_then_prompt_order(out);
  return order.empty() ? order : order + ": " + out.dump();
}

}  // namespace qv::test_support
