// Runs one of the tests' Node scripts (a test phone, a flow driver) to its
// end: arguments, extra environment variables on top of this process's, and
// a time limit; its output is kept for the failure message.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "proc/capture.h"

namespace qv::test_support {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// `script` is relative to the source tree, e.g. "tests/phone/local_phone.mjs".
inline std::expected<proc::CaptureResult, proc::Error> run_node_script(const std::string& script,
                                                                       std::vector<std::string> args,
                                                                       const EnvVars& env = {},
                                                                       std::chrono::milliseconds limit =
                                                                           std::chrono::minutes(4)) {
  proc::Command node;
  node.argv = {"node", std::string(QV_SOURCE_DIR) + "/" + script};
  for (auto& arg : args) node.argv.push_back(std::move(arg));
  if (!env.empty()) {
    node.env = proc::Environment::current();
    for (const auto& [name, value] : env) node.env->set(name, value);
  }
  return proc::run_capture(std::move(node), {}, limit);
}

}  // namespace qv::test_support
