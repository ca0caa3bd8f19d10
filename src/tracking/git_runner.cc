#include "tracking/git_runner.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "proc/capture.h"

namespace qv::tracking {
namespace {

// A git that never ends would hold the tracker, and with it the turn, forever.
constexpr std::chrono::minutes kGitTimeout{5};

async::Task<std::optional<std::string>> run_system_git(std::vector<std::string> args, std::string input) {
  proc::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back("git");
  command.argv.insert(command.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto env = proc::Environment::current();
  env.set("GIT_OPTIONAL_LOCKS", "0");
  command.env = std::move(env);
  auto running = proc::capture_output(std::move(command), std::move(input), kGitTimeout);
  auto result = co_await std::move(running);
  std::optional<std::string> out;
  if (result && result->status.success()) out = std::move(result->out);
  co_return out;
}

}  // namespace

GitRunner system_git() {
  return [](std::vector<std::string> args, std::string input) {
    return run_system_git(std::move(args), std::move(input));
  };
}

}  // namespace qv::tracking
