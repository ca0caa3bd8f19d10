// Runs the session harness with a script and reads back what went out.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/temp_dir.h"

namespace qv::session::testing {

struct HarnessOutput {
  std::vector<json::Json> envelopes;  // every outbound line, acknowledgements included
  int exit_code = -1;
  int signal = 0;   // the signal that ended the harness, or 0
  std::string log;  // its standard error

  // The payloads of "daemon_message" envelopes, in order.
  std::vector<json::Json> payloads() const;
  // Their "t" values, in order.
  std::vector<std::string> types() const;
  // The first payload of that type; null when none.
  json::Json first(const std::string& t) const;
  // The envelope that carried the first payload of that type.
  json::Json envelope_of(const std::string& t) const;
  // The first acknowledgement of the harness command `cmd`; null when none.
  json::Json ack(const std::string& cmd) const;
  // Every acknowledgement of the harness command `cmd`, in order.
  std::vector<json::Json> acks(const std::string& cmd) const;
  // Every line as it came, for failure messages.
  std::string transcript() const;
};

using TempDir = test_support::TempDir;

// A git work tree with one committed file "README.md".
void init_git_repo(const std::filesystem::path& dir);

// The command text that runs the session test agent.
std::string session_agent_command();

// env: variables added to the harness's (and so the agent's) environment.
HarnessOutput run_harness(const std::vector<json::Json>& script, const std::map<std::string, std::string>& env);

// The JSON lines of a file (the agent's call log).
std::vector<json::Json> read_json_lines(const std::filesystem::path& file);

}  // namespace qv::session::testing
