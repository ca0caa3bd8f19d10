// The parsed command line of `quillvane`: one record per subcommand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace qv::cli {

struct Status {
  bool json = false;
};

struct Start {
  bool local = false;
  std::optional<std::string> relay_url;
  std::optional<std::string> token;
  std::optional<std::string> daemon_id;
};

struct Stop {};

struct Uninstall {
  bool yes = false;
  bool keep_config = false;
};

struct Update {
  bool check = false;
  std::optional<std::string> channel;
};

struct Run {
  std::optional<std::string> mode;
  bool local = false;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> relay_url;
  std::optional<std::string> token;
  std::optional<std::string> daemon_id;
};

struct Pair {
  bool local = false;
  bool json = false;
};

enum class E2eeAction { Status, Rotate };

struct E2ee {
  std::optional<E2eeAction> action;
};

inline constexpr char kDefaultAcpPrompt[] = "Say hello in one short sentence.";

struct Acp {
  std::string command;
  std::optional<std::filesystem::path> cwd;
  std::string prompt = kDefaultAcpPrompt;
  bool json = false;
  bool probe = false;
  bool no_prompt = false;
  bool reject_permissions = false;
};

struct EncodeHistorySample {};
struct DecodeHistoryFrame {};

inline constexpr char kDefaultMintDeviceName[] = "smoke";

struct MintPairing {
  std::filesystem::path path;
  std::string device_name = kDefaultMintDeviceName;
};

// Alternatives are in help-listing and dispatch order.
using CliCommand = std::variant<Status, Start, Stop, Uninstall, Update, Run, Pair, E2ee,
                                Acp, EncodeHistorySample, DecodeHistoryFrame, MintPairing>;

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<CliCommand> command;
};

// Parses the process arguments (args[0] is the program name). When the parser
// ends the run itself (help, version, usage error) it has already written its
// output to `out`/`err` and the error holds the exit status: 0 after help or
// version, 2 after a usage error.
std::expected<Cli, int> parse_command_line(std::span<const std::string> args,
                                           std::ostream& out, std::ostream& err);

// The top-level help text, as `quillvane -h` prints it.
std::string top_level_help();

}  // namespace qv::cli
