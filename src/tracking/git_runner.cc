#include "tracking/git_runner.h"

#include <chrono>

#include "proc/capture.h"

namespace qv::tracking {
namespace {

// A git that never ends would hold the tracker, and with it the turn, forever.
constexpr std::chrono::minutes kGitTimeout{5};

}  // namespace

GitRunner system_git() {
  return [](const std::vector<std::string>& args, std::string_view input) -> std::optional<std::string> {
    proc::Command command;
    command.argv.reserve(args.size() + 1);
    command.argv.push_back("git");
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto env = proc::Environment::current();
    env.set("GIT_OPTIONAL_LOCKS", "0");
    command.env = std::move(env);
    auto result = proc::run_capture(std::move(command), input, kGitTimeout);
    if (!result || !result->status.success()) return std::nullopt;
    return std::move(result->out);
  };
}

}  // namespace qv::tracking
