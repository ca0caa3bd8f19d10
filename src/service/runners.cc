#include "service/runners.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "proc/capture.h"
#include "proc/spawn.h"

namespace qv::service {
namespace {

proc::Command command_of(std::string_view program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv.emplace_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace

std::string describe_exit(const proc::ExitStatus& status) {
  if (status.signal != 0) return status.to_string();
  if (status.code < 0) return fmt::format("exit code: {:#x}", static_cast<unsigned>(status.code));
  return fmt::format("exit code: {}", status.code);
}

std::expected<void, std::string> run_silently(std::string_view program, const std::vector<std::string>& args) {
  auto cmd = command_of(program, args);
  cmd.in = cmd.out = cmd.err = proc::Stdio::null;
  auto spawned = proc::spawn_process(cmd);
  if (!spawned) return std::unexpected(spawned.error().message());
  auto status = proc::wait_blocking(spawned->pid);
  if (status.success()) return {};
  std::string words(program);
  for (const auto& arg : args) words += " " + arg;
  return std::unexpected(fmt::format("`{}` exited with {}", words, describe_exit(status)));
}

std::expected<std::string, std::string> run_and_capture(std::string_view program,
                                                        const std::vector<std::string>& args) {
  auto result = proc::run_capture(command_of(program, args));
  if (!result) return std::unexpected(result.error().message());
  if (!result->status.success()) {
    return std::unexpected(fmt::format("`{}` failed: {}", program, describe_exit(result->status)));
  }
  return core::to_utf8_lossy(result->out);
}

}  // namespace qv::service
