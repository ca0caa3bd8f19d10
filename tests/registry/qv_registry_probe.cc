// Drives the registry as the daemon does, from the environment (HOME,
// QUILLVANE_REGISTRY_URL, PATH); not part of quillvane.
//
//   qv_registry_probe catalog | refresh | agents | install <id>
//
// Prints one compact line, {"ok":true,"value":...} or {"ok":false,"error":"..."},
// and exits 0 or 1.
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "cli/config_dir.h"
#include "json/writer.h"
#include "registry/catalog.h"
#include "registry/install.h"
#include "registry/installed_store.h"
#include "registry/registry_fetch.h"

namespace {

using qv::json::Json;

std::expected<Json, std::string> run(int argc, char** argv) {
  const qv::registry::DataDir data_dir = qv::cli::config_dir();
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "catalog" && argc == 2) return qv::registry::build_catalog_response(data_dir);
  if (command == "refresh" && argc == 2) return qv::registry::fetch_registry_catalog(data_dir);
  if (command == "agents" && argc == 2) return Json(qv::registry::list_installed_agent_infos(data_dir));
  if (command == "install" && argc == 3) {
    auto installed = qv::registry::install_agent_from_catalog(data_dir, argv[2]);
    if (!installed) return std::unexpected(std::move(installed.error()));
    return Json(nullptr);
  }
  return std::unexpected(std::string("usage: qv_registry_probe catalog | refresh | agents | install <id>"));
}

}  // namespace

int main(int argc, char** argv) {
  auto result = run(argc, argv);
  Json line = Json::object();
  line["ok"] = result.has_value();
  if (result) {
    line["value"] = std::move(*result);
  } else {
    line["error"] = result.error();
  }
  std::fflush(stdout);  // children wrote to the same stream
  std::printf("%s\n", qv::json::dump(line).c_str());
  return result ? 0 : 1;
}
