#include "session/harness_run.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include "json/reader.h"
#include "json/writer.h"
#include "proc/capture.h"

namespace qv::session::testing {

std::vector<json::Json> HarnessOutput::payloads() const {
  std::vector<json::Json> out;
  for (const auto& e : envelopes) {
    if (e.value("type", "") == "daemon_message" && e.contains("payload")) out.push_back(e["payload"]);
  }
  return out;
}

std::vector<std::string> HarnessOutput::types() const {
  std::vector<std::string> out;
  for (const auto& p : payloads()) out.push_back(p.value("t", ""));
  return out;
}

json::Json HarnessOutput::first(const std::string& t) const {
  for (const auto& p : payloads()) {
    if (p.value("t", "") == t) return p;
  }
  return nullptr;
}

json::Json HarnessOutput::envelope_of(const std::string& t) const {
  for (const auto& e : envelopes) {
    if (e.contains("payload") && e["payload"].is_object() && e["payload"].value("t", "") == t) return e;
  }
  return nullptr;
}

json::Json HarnessOutput::ack(const std::string& cmd) const {
  for (const auto& e : envelopes) {
    if (e.value("harness", "") == cmd) return e;
  }
  return nullptr;
}

std::vector<json::Json> HarnessOutput::acks(const std::string& cmd) const {
  std::vector<json::Json> found;
  for (const auto& e : envelopes) {
    if (e.value("harness", "") == cmd) found.push_back(e);
  }
  return found;
}

std::string HarnessOutput::transcript() const {
  std::string text = "exit code " + std::to_string(exit_code) + "\n";
  for (const auto& e : envelopes) text += json::dump(e) + "\n";
  return text + log;
}

namespace {

void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.argv = {"git", "-C", dir.string()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto r = proc::run_capture(cmd);
  if (!r || r->status.code != 0) throw std::runtime_error("git failed: " + (r ? r->err : r.error().message()));
}

}  // namespace

void init_git_repo(const std::filesystem::path& dir) {
  git(dir, {"init", "-q"});
  git(dir, {"config", "user.email", "t@example.invalid"});
  git(dir, {"config", "user.name", "t"});
  std::ofstream(dir / "README.md") << "readme\n";
  git(dir, {"add", "README.md"});
  git(dir, {"commit", "-q", "-m", "init"});
}

std::string session_agent_command() {
  return std::string("node '").append(QV_SOURCE_DIR).append("/tests/agents/session_agent.mjs'");
}

HarnessOutput run_harness(const std::vector<json::Json>& script, const std::map<std::string, std::string>& env) {
  proc::Command cmd;
  cmd.argv = {QV_SESSION_HARNESS};
  proc::Environment e = proc::Environment::current();
  for (const char* name : {"QUILLVANE_DM_ACP_AGENTS", "QUILLVANE_DM_ACP_COMMAND", "QUILLVANE_DM_ACP_IDLE_MS",
                           "QUILLVANE_DM_ACP_GRACEFUL_MS", "QUILLVANE_DM_SESSIONS_DIR", "USERPROFILE"}) {
    e.unset(name);
  }
  for (const auto& [k, v] : env) e.set(k, v);
  cmd.env = std::move(e);
  std::string input;
  for (const auto& line : script) input += json::dump(line) + "\n";
  auto r = proc::run_capture(cmd, input, std::chrono::milliseconds(120000));
  HarnessOutput out;
  if (!r) throw std::runtime_error("harness failed: " + r.error().message());
  out.exit_code = r->status.code;
  out.signal = r->status.signal;
  out.log = std::move(r->err);
  size_t start = 0;
  while (start < r->out.size()) {
    size_t nl = r->out.find('\n', start);
    if (nl == std::string::npos) nl = r->out.size();
    std::string_view line(r->out.data() + start, nl - start);
    if (!line.empty()) {
      auto parsed = json::parse(line);
      if (parsed) out.envelopes.push_back(std::move(*parsed));
    }
    start = nl + 1;
  }
  return out;
}

std::vector<json::Json> read_json_lines(const std::filesystem::path& file) {
  std::vector<json::Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto parsed = json::parse(line)) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace qv::session::testing
