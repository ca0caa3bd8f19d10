#include <iostream>

#include <fmt/format.h>

#include "cli/config.h"
#include "cli/config_dir.h"
#include "cli/daemon_commands.h"
#include "control/local_ipc_metadata.h"
#include "core/version.h"
#include "pairing/pairing_store.h"
#include "service/daemon_query.h"
#include "update/update_check.h"

namespace qv::cli {
namespace {

std::string autostart_text(const service::ServiceState& state) {
  return fmt::format("{} ({})", state.label, state.enabled ? "enabled" : "disabled");
}

}  // namespace

std::optional<std::filesystem::path> local_ipc_path() { return control::local_ipc_metadata_path(config_dir()); }

std::uint64_t store_phone_count() {
  auto store = pairing::open_pairing_store(config_dir());
  return store ? store->devices.size() : 0;
}

std::string uptime_text(std::uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  return fmt::format("{}h {}m", secs / 3600, secs % 3600 / 60);
}

json::Json status_report(const StatusFacts& facts) {
  const auto& d = facts.daemon;
  json::Json report = json::Json::object();
  report["running"] = d.has_value();
  report["version"] = d ? d->version : std::string(core::kVersion);
  if (d) {
    report["pid"] = d->pid;
    report["mode"] = d->mode;
    report["uptime_secs"] = d->uptime_secs;
    if (d->relay_connected) report["relay_connected"] = *d->relay_connected;
    if (d->relay_host) report["relay_host"] = *d->relay_host;
  }
  report["paired_phones"] = d ? d->paired_phones.value : facts.store_phones;
  report["effective_relay_url"] = facts.effective_relay_url;
  report["relay_url_is_default"] = facts.relay_url_is_default;
  report["config_source"] = facts.config_source;
  if (facts.autostart) report["autostart"] = autostart_text(*facts.autostart);
  return report;
}

std::string status_summary(const StatusFacts& facts) {
  const auto& d = facts.daemon;
  std::string out = fmt::format("QuillVane v{}\n", d ? d->version : std::string(core::kVersion));
  if (d) {
    out += fmt::format("  Daemon     running (pid {}, {} mode, up {})\n", d->pid, d->mode, uptime_text(d->uptime_secs));
    if (d->relay_connected) {
      if (!*d->relay_connected) {
        out += "  Relay      disconnected (retrying)\n";
      } else if (d->relay_host) {
        out += fmt::format("  Relay      connected ({})\n", *d->relay_host);
      } else {
        out += "  Relay      connected\n";
      }
    }
  } else {
    out += "  Daemon     not running\n";
    out += fmt::format("  Relay      {}{}\n", facts.effective_relay_url, facts.relay_url_is_default ? " (default)" : "");
  }
  auto phones = d ? d->paired_phones.value : facts.store_phones;
  out += phones == 0 ? std::string("  Phones     none paired\n") : fmt::format("  Phones     {} paired\n", phones);
  out += fmt::format("  Autostart  {}\n", facts.autostart ? autostart_text(*facts.autostart) : "not installed");
  if (!d) {
    out += "\nStart it with `quillvane start` (or just `quillvane`).\n";
  } else if (phones == 0) {
    out += "\nNo phone paired yet — run `quillvane pair` to connect your phone.\n";
  }
  return out;
}

int cmd_status(const std::optional<std::filesystem::path>& config_path, bool json, bool check_update) {
  auto config = load_config(config_path);
  if (!config) {
    std::cerr << "error: " << config.error().message() << '\n' << std::flush;
    return 1;
  }
  StatusFacts facts;
  facts.effective_relay_url = resolve_relay_url(*config, std::nullopt);
  facts.relay_url_is_default = !config->relay_url.has_value();
  facts.config_source = config->path ? "file:" + config->path->string() : std::string("defaults");
  facts.autostart = service::service_status();
  facts.daemon = service::query_daemon_status(local_ipc_path(), std::chrono::seconds(3));
  if (!facts.daemon) facts.store_phones = store_phone_count();

  if (json) {
    std::cout << status_report(facts).dump(2) << '\n' << std::flush;
    return 0;
  }
  std::cout << status_summary(facts) << std::flush;
  if (check_update) {
    if (auto info = update::check_for_update()) {
      std::cout << "\n"
                << fmt::format("Update available: v{} → v{} — run `quillvane update`.\n", info->current_version,
                               info->latest_version)
                << std::flush;
    }
  }
  return 0;
}

}  // namespace qv::cli
