#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "core/version.h"

namespace qv::cli {
namespace {

constexpr char kAbout[] = "QuillVane — control AI coding agents from your phone.";
constexpr char kConfigHelp[] =
    "Path to a config.json. Defaults to ~/.quillvane/config.json. The file is only ever read, "
    "never created or modified";
constexpr char kRunAbout[] =
    "Run the daemon in the foreground. Uses the QuillVane relay by default; add --local to "
    "serve your own network instead (no relay involved)";
constexpr char kRunLongAboutTail[] =
    "\n\nAgent commands for `start_session` are resolved from the installed-agents registry, "
    "plus optionally from the environment: "
    "QUILLVANE_DM_ACP_AGENTS=\"id=cmd,id2=cmd2\"  per-agent_id commands "
    "QUILLVANE_DM_ACP_COMMAND=\"cmd\"             wildcard fallback";

// Options left out of the help listings sit in this group, which the
// formatter skips; an unnamed group would also hide their names from errors.
constexpr char kHidden[] = "Dev";

// Skips the hidden group and, when given a long about, shows it for the long
// help (`run --help`) in place of the about.
class SurfaceFormatter : public CLI::Formatter {
 public:
  SurfaceFormatter() = default;
  explicit SurfaceFormatter(std::string long_about) : long_about_(std::move(long_about)) {}

  std::string make_group(std::string group, bool is_positional,
                         std::vector<const CLI::Option*> opts) const override {
    if (group == kHidden) return {};
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
  }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::string text = CLI::Formatter::make_help(app, name, CLI::AppFormatMode::Normal);
    const std::string& about = app->get_description();
    if (mode == CLI::AppFormatMode::All && !long_about_.empty() && text.starts_with(about)) {
      text.replace(0, about.size(), long_about_);
    }
    return text;
  }

 private:
  std::string long_about_;
};

// A decimal 0..65535 with an optional leading "+"; CLI11 alone would also take
// hex, octal and binary forms.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The definition and the storage the parser fills; one per parse.
class Surface {
 public:
  Surface() : app_(kAbout, "quillvane") {
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", std::string("quillvane ") + core::kVersion,
                          "Print version");
    app_.require_subcommand(0, 1);
    app_.formatter(std::make_shared<SurfaceFormatter>());
    add_config(app_);

    status_ = sub(app_, "status", "Show whether the daemon is running, connected, and paired");
    flag(*status_, "--json", status_json_, "Machine-readable JSON instead of the human summary");

    start_ = sub(app_, "start", "Start the daemon in the background and keep it starting at login");
    flag(*start_, "--local", start_local_,
         "Local mode: serve your own network instead of using the relay");
    text(*start_, "--relay-url", "URL", start_relay_url_,
         "Dev: relay WebSocket URL override (embedded in the service definition)", kHidden);
    text(*start_, "--token", "TOKEN", start_token_, "Dev: relay-operator gate token", kHidden);
    text(*start_, "--daemon-id", "ID", start_daemon_id_, "Dev: explicit daemon routing id",
         kHidden);

    stop_ = sub(app_, "stop", "Stop the background daemon and turn off start-at-login");

    uninstall_ = sub(app_, "uninstall",
                     "Uninstall QuillVane: stop the daemon, remove the background service, and "
                     "delete the config folder (~/.quillvane) and the binary. This DELETES your "
                     "pairing + E2EE keys, so every paired phone must pair again");
    flag(*uninstall_, "-y,--yes", uninstall_yes_,
         "Skip the confirmation prompt (required when stdin is not a terminal)");
    flag(*uninstall_, "--keep-config", uninstall_keep_config_,
         "Keep the config folder (~/.quillvane) — only remove the service + binary");

    update_ = sub(app_, "update",
                  "Update QuillVane to the latest release: checks the QuillVane CDN, downloads + "
                  "verifies the new binary, swaps it in place, and gracefully restarts the daemon "
                  "if it was running (keeping relay/local mode)");
    flag(*update_, "--check", update_check_,
         "Only check whether an update is available; install nothing");
    text(*update_, "--channel", "CHANNEL", update_channel_,
         "Dev: release channel override (default: beta)", kHidden);

    run_ = sub(app_, "run", kRunAbout);
    run_->set_help_flag("-h", "Print help (see more with '--help')");
    run_->set_help_all_flag("--help", "Print help");
    run_->formatter(
        std::make_shared<SurfaceFormatter>(std::string(kRunAbout) + "." + kRunLongAboutTail));
    text(*run_, "--mode", "MODE", run_mode_,
         "Dev: run mode \"relay\" (default) or \"local\". Also QUILLVANE_DM_MODE", kHidden);
    flag(*run_, "--local", run_local_,
         "Local mode: bind a same-network listener (default :7780) instead of connecting to the "
         "relay");
    text(*run_, "--local-port", "PORT", run_local_port_,
         "Dev: LAN listener port for local mode (default 7780)", kHidden)
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              if (parse_port_text(value)) return {};
              return "`" + value + "` is not a port number from 0 to 65535";
            },
            "PORT"));
    text(*run_, "--relay-url", "URL", run_relay_url_,
         "Dev: relay WebSocket URL override (default: the production relay)", kHidden);
    text(*run_, "--token", "TOKEN", run_token_,
         "Dev: relay-operator gate (only when the relay sets RELAY_DEV_TOKEN)", kHidden);
    text(*run_, "--daemon-id", "ID", run_daemon_id_,
         "Dev: explicit daemon routing id (default: persisted random identity)", kHidden);

    pair_ = sub(app_, "pair",
                "Pair a phone with this running daemon. Connects to the daemon's local control "
                "socket, shows a 6-digit code (plus a scannable QR and a deep-link URL), and "
                "waits for the phone to enter it. Use `--local` against a `run --local` daemon, "
                "or no flag against a relay daemon");
    flag(*pair_, "--local", pair_local_,
         "Pair a Local-mode (same-Wi-Fi) profile: mint the code from the local daemon's LAN "
         "broker. Requires a daemon started with `run --local`");
    flag(*pair_, "--json", pair_json_,
         "Emit one machine-readable JSON line per pending (link/code/expiry) and hold the "
         "connection open. Used by the reviewer demo kiosk");

    e2ee_ = sub(app_, "e2ee",
                "End-to-end encryption. With no subcommand: enable it for a phone — shows a QR to "
                "scan from the QuillVane app (Settings → Security) on an already-paired phone. "
                "`status` shows the identity fingerprint and each device's state; `rotate` mints "
                "a new identity (every encrypted phone must re-scan)");
    e2ee_status_ = sub(*e2ee_, "status",
                       "Show the daemon's E2EE identity fingerprint and each paired device's "
                       "encryption state");
    e2ee_rotate_ = sub(*e2ee_, "rotate",
                       "Mint a NEW E2EE identity for this machine. Loud and deliberate: every "
                       "end-to-end encrypted phone must scan a fresh `quillvane e2ee` QR");
    add_help_command(*e2ee_);

    acp_ = sub(app_, "acp",
               "Drive one ACP agent through initialize → new session → prompt and print the "
               "result. Standalone; not wired to the relay");
    acp_->group("");  // runs, but left out of the listing
    text(*acp_, "--command", "CMD", acp_command_,
         "Agent command to spawn over stdio, e.g. \"/path/to/agent acp\"")
        ->required();
    text(*acp_, "--cwd", "DIR", acp_cwd_, "Working directory for the session (default: current dir)");
    text(*acp_, "--prompt", "TEXT", acp_prompt_, "Prompt text to send")
        ->default_str(kDefaultAcpPrompt);
    flag(*acp_, "--json", acp_json_, "Emit the result as JSON instead of human-readable lines");
    flag(*acp_, "--probe", acp_probe_,
         "Probe only: initialize, print agent capabilities, then stop — no session, no prompt, "
         "no LLM call");
    flag(*acp_, "--no-prompt", acp_no_prompt_,
         "Initialize + session/new (capturing modes/config-options), then stop before the "
         "prompt — reads a real agent's modes/config with no LLM call");
    flag(*acp_, "--reject-permissions", acp_reject_permissions_,
         "Reject any permission request (pick a reject option, else cancel) instead of "
         "approving. Use for real-agent drives so the agent cannot run tools during the test");

    encode_history_sample_ =
        sub(app_, "encode-history-sample",
            "Hidden: write a fixed `QVH1` binary-history frame to stdout (used by the "
            "cross-implementation test harness). Not part of the user-facing surface");
    encode_history_sample_->group("");  // runs, but left out of the listing
    decode_history_frame_ =
        sub(app_, "decode-history-frame",
            "Hidden: read a `QVH1` frame from stdin and write its uncompressed history-body JSON "
            "to stdout. Not part of the user-facing surface");
    decode_history_frame_->group("");  // runs, but left out of the listing
    mint_pairing_ = sub(app_, "mint-pairing",
                        "Hidden: mint a pairing credential into an explicit pairings.json and "
                        "print the plaintext credential to stdout. Dev/smoke-test only — not part "
                        "of the user-facing surface");
    mint_pairing_->group("");  // runs, but left out of the listing
    text(*mint_pairing_, "--path", "PATH", mint_path_,
         "Absolute path to the pairings.json file to write the credential into")
        ->required();
    text(*mint_pairing_, "--device-name", "NAME", mint_device_name_,
         "Human label for the device being minted (e.g. \"smoke\")")
        ->default_str(kDefaultMintDeviceName);

    add_help_command(app_);
  }

  std::expected<Cli, int> parse(std::span<const std::string> args, std::ostream& out,
                                std::ostream& err) {
    // CLI11 wants the arguments after the program name, last one first.
    std::vector<std::string> forward = split_empty_values(args.subspan(args.empty() ? 0 : 1));
    std::vector<std::string> rest(forward.rbegin(), forward.rend());
    try {
      app_.parse(rest);
      check_no_repeats(app_);
      check_no_flag_values(args);
      check_single_config();
      if (const CLI::App* help_cmd = chosen_help_command()) {
        return print_help_for(*help_cmd, out);
      }
    } catch (const CLI::ParseError& e) {
      return report(e, out, err);
    }
    return build();
  }

  std::string help() { return app_.help(); }

 private:
  void add_config(CLI::App& app) {
    config_options_.push_back(
        app.add_option("--config", config_values_.emplace_back(), kConfigHelp)
            ->option_text("<PATH>"));
  }

  CLI::App* sub(CLI::App& parent, const char* name, const char* about) {
    CLI::App* app = parent.add_subcommand(name, about);
    add_config(*app);
    return app;
  }

  static CLI::Option* flag(CLI::App& app, const char* name, bool& target, const char* help) {
    return app.add_flag(name, target, help)->disable_flag_override();
  }

  static CLI::Option* text(CLI::App& app, const char* name, const char* value_name,
                           std::string& target, const char* help, const char* group = nullptr) {
    CLI::Option* opt = app.add_option(name, target, help)
                           ->option_text(std::string("<") + value_name + ">")
                           ->allow_extra_args(false);
    if (group != nullptr) opt->group(group);
    return opt;
  }

  // The `help` subcommand: `help`, `help run`, `help e2ee rotate`.
  void add_help_command(CLI::App& parent) {
    CLI::App* help = sub(parent, "help",
                         "Print this message or the help of the given subcommand(s)");
    help->add_option("command", help_names_[&parent], "Print help for the subcommand(s)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->option_text("[COMMAND]...");
    help_commands_.push_back(help);
  }

  const CLI::App* chosen_help_command() const {
    for (const CLI::App* help : help_commands_) {
      if (help->parsed()) return help;
    }
    return nullptr;
  }

  std::expected<Cli, int> print_help_for(const CLI::App& help_cmd, std::ostream& out) {
    const CLI::App* target = help_cmd.get_parent();
    std::string path = command_path(*target);
    for (const std::string& name : help_names_[target]) {
      const CLI::App* next = nullptr;
      for (const CLI::App* candidate : target->get_subcommands({})) {
        if (candidate->get_name() == name) next = candidate;
      }
      if (next == nullptr) {
        throw CLI::ExtrasError("unrecognized subcommand '" + name + "'",
                               CLI::ExitCodes::ExtrasError);
      }
      target = next;
      path += " " + name;
    }
    // Expanded help would list every subcommand's options; only `run` has a long form.
    const auto mode = target == run_ ? CLI::AppFormatMode::All : CLI::AppFormatMode::Normal;
    out << target->get_formatter()->make_help(target, path, mode);
    out.flush();
    return std::unexpected(0);
  }

  static std::string command_path(const CLI::App& app) {
    if (app.get_parent() == nullptr) return app.get_name();
    return command_path(*app.get_parent()) + " " + app.get_name();
  }

  // CLI11 refuses `--mode=` as a missing value; an empty text is a value here,
  // so it gets the separate form `--mode ""`, which CLI11 takes.
  std::vector<std::string> split_empty_values(std::span<const std::string> args) const {
    std::vector<std::string> out;
    bool options_ended = false;
    for (const std::string& arg : args) {
      if (arg == "--") options_ended = true;
      if (!options_ended && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=') &&
          arg.find('=') == arg.size() - 1 && takes_value(app_, arg.substr(0, arg.size() - 1))) {
        out.push_back(arg.substr(0, arg.size() - 1));
        out.emplace_back();
        continue;
      }
      out.push_back(arg);
    }
    return out;
  }

  static bool takes_value(const CLI::App& app, const std::string& name) {
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->nonpositional() && opt->get_expected_max() > 0 && opt->check_name(name)) return true;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (takes_value(*sub, name)) return true;
    }
    return false;
  }

  // CLI11 folds a repeated flag into one count instead of refusing it.
  static void check_no_repeats(const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->nonpositional() && opt->count() > 1) {
        throw CLI::ArgumentMismatch(
            "the argument '" + opt->get_name() + "' cannot be used multiple times",
            CLI::ExitCodes::ArgumentMismatch);
      }
    }
    for (const CLI::App* sub : app.get_subcommands()) check_no_repeats(*sub);
  }

  // CLI11 takes `--flag=true`; flags here take no value at all.
  void check_no_flag_values(std::span<const std::string> args) const {
    for (const std::string& arg : args.subspan(args.empty() ? 0 : 1)) {
      if (arg == "--") break;
      if (!arg.starts_with("--")) continue;
      const std::size_t eq = arg.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = arg.substr(0, eq);
      if (is_flag_name(app_, name)) {
        throw CLI::ArgumentMismatch("unexpected value '" + arg.substr(eq + 1) + "' for '" + name +
                                        "' found; no more were expected",
                                    CLI::ExitCodes::ArgumentMismatch);
      }
    }
  }

  static bool is_flag_name(const CLI::App& app, const std::string& name) {
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->get_expected_max() == 0 && opt->check_name(name)) return true;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (is_flag_name(*sub, name)) return true;
    }
    return false;
  }

  // `--config` is one global option: given at two depths it counts as given twice.
  void check_single_config() const {
    int given = 0;
    for (const CLI::Option* opt : config_options_) given += static_cast<int>(opt->count());
    if (given > 1) {
      throw CLI::ArgumentMismatch("the argument '--config <PATH>' cannot be used multiple times",
                                  CLI::ExitCodes::ArgumentMismatch);
    }
  }

  const CLI::App* deepest_parsed() const {
    const CLI::App* app = &app_;
    for (;;) {
      std::vector<CLI::App*> chosen = app->get_subcommands();
      if (chosen.empty()) return app;
      app = chosen.back();
    }
  }

  std::expected<Cli, int> report(const CLI::ParseError& e, std::ostream& out, std::ostream& err) {
    const std::string name = e.get_name();
    if (name == "CallForHelp" || name == "CallForAllHelp" || name == "CallForVersion") {
      app_.exit(e, out, err);
      out.flush();
      return std::unexpected(0);
    }
    const CLI::App* failing = deepest_parsed();
    err << "error: " << e.what() << "\n\n"
        << CLI::Formatter().make_usage(failing, command_path(*failing)) << "\n"
        << "For more information, try '--help'.\n";
    err.flush();
    return std::unexpected(2);
  }

  static std::optional<std::string> given(const CLI::App& app, const char* name,
                                          const std::string& value) {
    if (app.get_option(name)->count() == 0) return std::nullopt;
    return value;
  }

  std::optional<std::filesystem::path> config() const {
    for (std::size_t i = 0; i < config_options_.size(); ++i) {
      if (config_options_[i]->count() > 0) return std::filesystem::path(config_values_[i]);
    }
    return std::nullopt;
  }

  Cli build() const {
    Cli cli;
    cli.config = config();
    if (status_->parsed()) {
      cli.command = Status{.json = status_json_};
    } else if (start_->parsed()) {
      cli.command = Start{.local = start_local_,
                          .relay_url = given(*start_, "--relay-url", start_relay_url_),
                          .token = given(*start_, "--token", start_token_),
                          .daemon_id = given(*start_, "--daemon-id", start_daemon_id_)};
    } else if (stop_->parsed()) {
      cli.command = Stop{};
    } else if (uninstall_->parsed()) {
      cli.command = Uninstall{.yes = uninstall_yes_, .keep_config = uninstall_keep_config_};
    } else if (update_->parsed()) {
      cli.command = Update{.check = update_check_,
                           .channel = given(*update_, "--channel", update_channel_)};
    } else if (run_->parsed()) {
      Run run{.mode = given(*run_, "--mode", run_mode_),
              .local = run_local_,
              .relay_url = given(*run_, "--relay-url", run_relay_url_),
              .token = given(*run_, "--token", run_token_),
              .daemon_id = given(*run_, "--daemon-id", run_daemon_id_)};
      if (auto port = given(*run_, "--local-port", run_local_port_)) {
        run.local_port = parse_port_text(*port);
      }
      cli.command = std::move(run);
    } else if (pair_->parsed()) {
      cli.command = Pair{.local = pair_local_, .json = pair_json_};
    } else if (e2ee_->parsed()) {
      E2ee e2ee;
      if (e2ee_status_->parsed()) e2ee.action = E2eeAction::Status;
      if (e2ee_rotate_->parsed()) e2ee.action = E2eeAction::Rotate;
      cli.command = e2ee;
    } else if (acp_->parsed()) {
      Acp acp{.command = acp_command_,
              .json = acp_json_,
              .probe = acp_probe_,
              .no_prompt = acp_no_prompt_,
              .reject_permissions = acp_reject_permissions_};
      if (auto cwd = given(*acp_, "--cwd", acp_cwd_)) acp.cwd = std::filesystem::path(*cwd);
      acp.prompt = given(*acp_, "--prompt", acp_prompt_).value_or(kDefaultAcpPrompt);
      cli.command = std::move(acp);
    } else if (encode_history_sample_->parsed()) {
      cli.command = EncodeHistorySample{};
    } else if (decode_history_frame_->parsed()) {
      cli.command = DecodeHistoryFrame{};
    } else if (mint_pairing_->parsed()) {
      cli.command = MintPairing{
          .path = mint_path_,
          .device_name =
              given(*mint_pairing_, "--device-name", mint_device_name_).value_or(kDefaultMintDeviceName)};
    }
    return cli;
  }

  CLI::App app_;
  std::vector<CLI::Option*> config_options_;
  std::deque<std::string> config_values_;  // stable addresses for the bound options
  std::map<const CLI::App*, std::vector<std::string>> help_names_;  // per `help` parent
  std::vector<const CLI::App*> help_commands_;

  CLI::App* status_;
  bool status_json_ = false;
  CLI::App* start_;
  bool start_local_ = false;
  std::string start_relay_url_, start_token_, start_daemon_id_;
  CLI::App* stop_;
  CLI::App* uninstall_;
  bool uninstall_yes_ = false, uninstall_keep_config_ = false;
  CLI::App* update_;
  bool update_check_ = false;
  std::string update_channel_;
  CLI::App* run_;
  bool run_local_ = false;
  std::string run_mode_, run_local_port_, run_relay_url_, run_token_, run_daemon_id_;
  CLI::App* pair_;
  bool pair_local_ = false, pair_json_ = false;
  CLI::App* e2ee_;
  CLI::App* e2ee_status_;
  CLI::App* e2ee_rotate_;
  CLI::App* acp_;
  std::string acp_command_, acp_cwd_, acp_prompt_;
  bool acp_json_ = false, acp_probe_ = false, acp_no_prompt_ = false,
       acp_reject_permissions_ = false;
  CLI::App* encode_history_sample_;
  CLI::App* decode_history_frame_;
  CLI::App* mint_pairing_;
  std::string mint_path_, mint_device_name_;
};

}  // namespace

std::expected<Cli, int> parse_command_line(std::span<const std::string> args, std::ostream& out,
                                           std::ostream& err) {
  Surface surface;
  return surface.parse(args, out, err);
}

std::string top_level_help() {
  Surface surface;
  return surface.help();
}

}  // namespace qv::cli
