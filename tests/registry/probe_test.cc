#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/env.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/capture.h"
#include "registry/registry_fixture.h"

namespace qv::registry::testing {
namespace {

using json::Json;


class RegistryProbeTest : public RegistryTest {
 protected:
  // Runs the probe in this test's environment; returns its one output line, parsed.
  Json probe(std::vector<std::string> args, int expected_code) {
    proc::Command command;
    command.argv = {QV_REGISTRY_PROBE};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto result = proc::run_capture(std::move(command));
    EXPECT_TRUE(result);
    if (!result) return nullptr;
    EXPECT_EQ(result->status.code, expected_code) << result->out << result->err;
    std::string out = result->out;
    while (out.ends_with('\n')) out.pop_back();
    auto line = json::parse(out.substr(out.rfind('\n') + 1));
    EXPECT_TRUE(line) << out;
    return line ? *line : nullptr;
  }
  fs::path cache() const { return data() / "catalog-cache.json"; }
};

TEST_F(RegistryProbeTest, CatalogWithoutCache) {
  Json line = probe({"catalog"}, 0);
  EXPECT_EQ(line.at("ok"), true);
  EXPECT_EQ(ids_of(line.at("value").at("agents")), kSupportedIds);
  EXPECT_EQ(json::dump(line.at("value").at("meta")), R"({"source":"bundled","fetched_at":"2026-06-10T07:40:13Z"})");
  EXPECT_EQ(json::dump(probe({"nonsense"}, 1)),
            R"({"ok":false,"error":"usage: qv_registry_probe catalog | refresh | agents | install <id>"})");
}

TEST_F(RegistryProbeTest, RefreshWritesTheCacheOrLeavesIt) {
  server_.set("/registry.json", {200, R"({"agents":[{"id":"vtcode","version":"1"},{"id":"codex-acp","version":"2"},
    {"id":"elsewhere","version":"3"}]})"});
  Json line = probe({"refresh"}, 0);
  EXPECT_EQ(line.at("value").at("meta").at("source"), "live");
  const std::string stored = read_text(cache());
  EXPECT_TRUE(stored.starts_with("{\n  \"version\": \"1.0.0\",\n  \"fetched_at\"")) << stored;
  auto document = json::parse(stored);
  EXPECT_EQ(document->at("agents").at(0).at("id"), "codex-acp");
  EXPECT_EQ(document->at("agents").at(1).at("id"), "vtcode");

  server_.set("/registry.json", {404, "no"});
  EXPECT_EQ(json::dump(probe({"refresh"}, 1)), R"({"ok":false,"error":"registry fetch failed: HTTP 404 from )" +
                                                  server_.url("/registry.json") + R"x( (curl exit 22)"})x");
  server_.set("/registry.json", {200, R"([{"id":"elsewhere"}])"});
  EXPECT_EQ(json::dump(probe({"refresh"}, 1)),
            R"({"ok":false,"error":"CDN response contained no whitelisted agents"})");
  EXPECT_EQ(read_text(cache()), stored);
}

TEST_F(RegistryProbeTest, InstallThenListed) {
  const std::string address = serve_archive("vt.tar.gz", {{"vtcode", "#!/bin/sh\n"}});
  Json entry = binary_entry("vtcode", "0.132.0", platform_entry(address, "./vtcode"));
  entry["name"] = "VT Code";
  write_cache({entry});
  EXPECT_EQ(json::dump(probe({"install", "vtcode"}, 0)), R"({"ok":true,"value":null})");
  EXPECT_EQ(json::dump(probe({"agents"}, 0)),
            R"({"ok":true,"value":[{"id":"vtcode","name":"VT Code","available":true,"version":"0.132.0"}]})");
  EXPECT_EQ(json::dump(probe({"install", "Kimi"}, 1)), R"({"ok":false,"error":"Unknown agent: Kimi"})");
}

}  // namespace
}  // namespace qv::registry::testing
