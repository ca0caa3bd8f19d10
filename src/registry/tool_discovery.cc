#include "registry/tool_discovery.h"

#include <charconv>
#include <system_error>
#include <tuple>

#include "core/env.h"
#include "core/utf8.h"
#include "proc/capture.h"
#include "proc/spawn.h"
#include "registry/error_text.h"

namespace qv::registry {

namespace fs = std::filesystem;

namespace {

// USERPROFILE, else HOME; a variable set to the empty text counts as set.
std::optional<fs::path> home_folder() {
  auto home = core::env_raw("USERPROFILE");
  if (!home) home = core::env_raw("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::nullopt;
  return proc::find_program(std::string(program));
}

std::uint64_t version_component_number(std::string_view piece) {
  std::size_t digits = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
  if (digits == 0 || ec != std::errc()) return 0;
  return value;
}

std::vector<fs::path> find_versioned_npx(const fs::path& versions_dir, std::string_view sub_path) {
  std::error_code ec;
  fs::directory_iterator it(versions_dir, ec);
  if (ec) return {};
  std::optional<fs::path> best;
  std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> best_version{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / fs::path(std::string(sub_path)) / kNpxProgram;
    if (!is_file(candidate)) continue;
    const std::string name = it->path().filename().string();
    std::string_view name_text = name;
    while (name_text.starts_with('v')) name_text.remove_prefix(1);
    std::uint64_t parts[3] = {0, 0, 0};
    for (int k = 0; k < 3 && !name_text.empty(); ++k) {
      std::size_t dot = name_text.find('.');
      parts[k] = version_component_number(name_text.substr(0, dot));
      if (dot == std::string_view::npos) break;
      name_text.remove_prefix(dot + 1);
    }
    auto version = std::make_tuple(parts[0], parts[1], parts[2]);
    if (!best || version > best_version) {
      best = std::move(candidate);
      best_version = version;
    }
  }
  if (!best) return {};
  return {*best};
}

std::expected<std::string, std::string> find_npx() {
  if (auto found = find_on_path(kNpxProgram)) return *found;
  std::vector<fs::path> candidates;
  if (auto home = home_folder()) {
    for (auto& found : find_versioned_npx(*home / ".nvm/versions/node", "bin")) candidates.push_back(found);
    for (auto& found : find_versioned_npx(*home / ".fnm/node-versions", "installation/bin")) candidates.push_back(found);
    for (auto& found : find_versioned_npx(*home / ".local/share/fnm/node-versions", "installation/bin")) {
      candidates.push_back(found);
    }
    candidates.push_back(*home / ".volta/bin" / kNpxProgram);
    candidates.push_back(*home / ".asdf/shims" / kNpxProgram);
    if (auto appdata = core::env_raw("APPDATA")) candidates.push_back(fs::path(*appdata) / "npm" / kNpxProgram);
  }
  for (const fs::path& candidate : candidates) {
    if (is_file(candidate)) return candidate.string();
  }
  return std::unexpected(std::string(
      "could not find `npx`. Install Node.js (https://nodejs.org/) and make sure `npx` is on PATH or under a "
      "supported version manager (nvm, fnm, volta, asdf), then retry."));
}

std::expected<std::string, std::string> find_uvx() {
  if (auto found = find_on_path(kUvxProgram)) return *found;
  if (auto home = home_folder()) {
    for (const fs::path& candidate : {*home / ".local" / "bin" / kUvxProgram, *home / ".cargo" / "bin" / kUvxProgram}) {
      if (is_file(candidate)) return candidate.string();
    }
  }
  return std::unexpected(std::string(
      "could not find `uvx`. Install uv (https://docs.astral.sh/uv/getting-started/installation/) so `uvx` is on "
      "PATH, then retry."));
}

std::expected<proc::ExitStatus, proc::Error> run_inherited(const std::vector<std::string>& argv) {
  proc::Command command;
  command.argv = argv;
  command.in = proc::Stdio::inherit;
  command.out = proc::Stdio::inherit;
  command.err = proc::Stdio::inherit;
  auto spawned = proc::spawn_process(command);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return proc::wait_blocking(spawned->pid);
}

std::expected<std::string, std::string> run_command_capture(const std::string& program,
                                                            const std::vector<std::string>& args) {
  proc::Command command;
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto result = proc::run_capture(std::move(command));
  if (!result) return std::unexpected("failed to run " + program + ": " + spawn_error_text(result.error()));
  if (!result->status.success()) return std::unexpected(status_failure(program + " exited", result->status));
  if (auto fault = utf8_error_text(result->out)) return std::unexpected(std::move(*fault));
  return std::string(core::trim_unicode_whitespace(result->out));
}

}  // namespace qv::registry
