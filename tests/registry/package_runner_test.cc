#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry/install.h"
#include "registry/installed_store.h"
#include "registry/package_runners.h"
#include "registry/registry_fixture.h"
#include "registry/tool_discovery.h"

namespace qv::registry::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;

// Only the fakes are on PATH; npm prints a prefix of the test's own.
class PackageRunnerTest : public RegistryTest {
 protected:
  PackageRunnerTest()
      : fakes_(install_fakes(scratch_.path() / "fakes", {"npm", "npx", "uvx"})),
        path_env_("PATH", fakes_.string()),
        log_env_("QV_FAKE_LOG", (scratch_.path() / "log").string()),
        prefix_env_("QV_FAKE_NPM_PREFIX", (scratch_.path() / "npm prefix").string()) {}

  std::vector<std::vector<std::string>> runs() const { return fake_runs(scratch_.path() / "log"); }
  InstalledAgent record(const std::string& id) const {
    for (const InstalledAgent& agent : load_installed_store(data_dir()).agents) {
      if (agent.id == id) return agent;
    }
    ADD_FAILURE() << "no record of " << id;
    return {};
  }

  fs::path fakes_;
  ScopedEnv path_env_, log_env_, prefix_env_;
};

TEST_F(PackageRunnerTest, NpmFromTheSnapshot) {
  const fs::path prefix = scratch_.path() / "npm prefix";
  ASSERT_TRUE(install_agent_from_catalog(data_dir(), "kilo"));
  ASSERT_TRUE(install_agent_from_catalog(data_dir(), "deepagents"));
  const std::string npm = (fakes_ / "npm").string();
  EXPECT_THAT(runs(), ElementsAre(ElementsAre("npm", "install", "-g", "@kilocode/cli@7.3.46"),
                                  ElementsAre("npm", "prefix", "-g"),
                                  ElementsAre("npm", "install", "-g", "deepagents-acp@0.1.14", "@langchain/openai",
                                              "@langchain/anthropic"),
                                  ElementsAre("npm", "prefix", "-g")));
  InstalledAgent kilo = record("kilo");
  EXPECT_EQ(kilo.cmd_abs, (prefix / "bin" / "kilo").string());
  EXPECT_EQ(kilo.install_dir, (prefix / "bin").string());
  EXPECT_THAT(kilo.args, ElementsAre("acp"));
  EXPECT_TRUE(kilo.env.empty());
  EXPECT_EQ(kilo.version, "7.3.46");
  EXPECT_THAT(record("deepagents").args, ElementsAre("--model", "openai:qwen/qwen3-coder"));
}

TEST_F(PackageRunnerTest, NpxAndUvxFromTheSnapshot) {
  ASSERT_TRUE(install_agent_from_catalog(data_dir(), "claude-acp"));
  ASSERT_TRUE(install_agent_from_catalog(data_dir(), "qwen-code"));
  ASSERT_TRUE(install_agent_from_catalog(data_dir(), "fast-agent"));
  EXPECT_TRUE(runs().empty());  // npx and uvx are only found, never run here
  const std::string npx = (fakes_ / "npx").string();
  InstalledAgent claude = record("claude-acp");
  EXPECT_EQ(claude.cmd_abs, npx);
  EXPECT_THAT(claude.args, ElementsAre("-y", "@agentclientprotocol/claude-agent-acp@0.44.0"));
  const fs::path folder = data() / "agents" / "claude-acp" / "0.44.0";
  EXPECT_EQ(claude.install_dir, folder.string());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_THAT(record("qwen-code").args,
              ElementsAre("-y", "@qwen-code/qwen-code@0.18.1", "--acp", "--experimental-skills"));
  InstalledAgent fast = record("fast-agent");
  EXPECT_EQ(fast.cmd_abs, (fakes_ / "uvx").string());
  EXPECT_THAT(fast.args, ElementsAre("fast-agent-acp==0.7.20", "-x", "--model", "openrouter.qwen/qwen3-coder"));
  EXPECT_EQ(fast.install_dir, "");
}

TEST_F(PackageRunnerTest, MembersTable) {
  struct Row {
    const char* name;
    Json distribution;
    std::string error;  // empty: installs
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"npx with bin", {{"npx", {{"package", "pkg@1"}, {"bin", "tool"}, {"args", {"--acp", 1}}}}}, "",
       {"-y", "-p", "pkg@1", "tool", "--acp"}},
      {"npm packages empty", {{"npm", {{"packages", Json::array({1})}, {"package", "p"}, {"bin", "b"}}}},
       "npm distribution `packages` is empty", {}},
      {"npm package when packages is no array", {{"npm", {{"packages", "x"}, {"package", "p"}, {"bin", "b"}}}}, "",
       {}},
      {"npm without package", {{"npm", {{"bin", "b"}}}}, "npm distribution has no `package`/`packages`", {}},
      {"npm without bin", {{"npm", {{"package", "p"}}}}, "npm distribution has no `bin`", {}},
      {"npx without package", {{"npx", {{"package", 1}}}}, "npx distribution has no package", {}},
      {"uvx without package", {{"uvx", Json::object()}}, "uvx distribution has no `package`", {}},
      {"npm package as option", {{"npm", {{"packages", {"ok", "--prefix=/x"}}, {"bin", "b"}}}},
       "registry agent package is not a package specification: --prefix=/x", {}},
      {"npx package as option", {{"npx", {{"package", "-y"}}}},
       "registry agent package is not a package specification: -y", {}},
      {"uvx package as option", {{"uvx", {{"package", "--with=evil"}}}},
       "registry agent package is not a package specification: --with=evil", {}},
      {"bin with a folder", {{"npm", {{"package", "p"}, {"bin", "../../bin/sh"}}}},
       "registry agent bin is not a plain file name: ../../bin/sh", {}},
      {"bin as option", {{"npx", {{"package", "p"}, {"bin", "-c"}}}},
       "registry agent bin is not a plain file name: -c", {}},
      {"uvx preferred over npx", {{"npx", {{"package", "a"}}}, {"uvx", {{"package", "u"}}}}, "", {"u"}},
      {"npm preferred over uvx", {{"uvx", {{"package", "u"}}}, {"npm", {{"package", "n"}, {"bin", "b"}}}}, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(scratch_.path() / "log");
    write_cache({{{"id", "goose"}, {"name", "G"}, {"version", "1"}, {"distribution", row.distribution}}});
    auto installed = install_agent_from_catalog(data_dir(), "goose");
    if (!row.error.empty()) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), row.error);
      EXPECT_TRUE(runs().empty());
      continue;
    }
    ASSERT_TRUE(installed) << installed.error();
    if (!row.args.empty()) {
      EXPECT_EQ(record("goose").args, row.args);
    }
  }
  EXPECT_THAT(runs(), ElementsAre(ElementsAre("npm", "install", "-g", "n"), ElementsAre("npm", "prefix", "-g")));
}

TEST_F(PackageRunnerTest, NpmFailures) {
  {
    ScopedEnv exit_code("QV_FAKE_NPM_EXIT", "3");
    EXPECT_EQ(install_agent_from_catalog(data_dir(), "kilo").error(), "npm install -g failed with status 3");
  }
  fs::remove(fakes_ / "npm");
  EXPECT_EQ(install_agent_from_catalog(data_dir(), "kilo").error(),
            "failed to run npm: No such file or directory (os error 2)");
  fs::remove(fakes_ / "npx");
  EXPECT_THAT(install_agent_from_catalog(data_dir(), "kilo").error(), ::testing::StartsWith("could not find `npx`."));
  fs::remove(fakes_ / "uvx");
  EXPECT_THAT(install_agent_from_catalog(data_dir(), "fast-agent").error(),
              ::testing::StartsWith("could not find `uvx`. Install uv ("));
  EXPECT_FALSE(fs::exists(data() / "installed-agents.json"));
}

TEST(RunCommandCapture, TrimsAndReports) {
  EXPECT_EQ(run_command_capture("/bin/sh", {"-c", "printf '  /some/path \\r\\n'"}).value(), "/some/path");
  EXPECT_EQ(run_command_capture("/bin/sh", {"-c", "exit 4"}).error(), "/bin/sh exited with status 4");
  EXPECT_EQ(run_command_capture("/bin/sh", {"-c", "printf '\\377'"}).error(),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(run_command_capture("/no/such/tool", {}).error(),
            "failed to run /no/such/tool: No such file or directory (os error 2)");
}

TEST(VersionComponent, LeadingDigits) {
  struct Row {
    std::string piece;
    std::uint64_t value;
  };
  for (const Row& row : {Row{"11", 11}, Row{"1-rc2", 1}, Row{"rc1", 0}, Row{"", 0}, Row{"007", 7},
                         Row{"18446744073709551615", 18446744073709551615ull}, Row{"18446744073709551616", 0}}) {
    EXPECT_EQ(version_component_number(row.piece), row.value) << row.piece;
  }
}

// The version managers' layouts, searched when npx is not on PATH.
TEST(ToolDiscovery, VersionManagerTable) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // under HOME; "A:" prefix: under APPDATA
    bool appdata;
    std::string expected;  // under HOME ("A:": APPDATA); empty: not found
  };
  const Row rows[] = {
      {"nvm newest", {".nvm/versions/node/v18.20.4/bin/npx", ".nvm/versions/node/v20.11.1/bin/npx",
                      ".nvm/versions/node/v22.0.0/lib/x"}, false, ".nvm/versions/node/v20.11.1/bin/npx"},
      {"numbers not text", {".nvm/versions/node/v20.9.0/bin/npx", ".nvm/versions/node/v20.10.0/bin/npx"}, false,
       ".nvm/versions/node/v20.10.0/bin/npx"},
      {"nvm before volta", {".volta/bin/npx", ".nvm/versions/node/v1.0.0/bin/npx"}, false,
       ".nvm/versions/node/v1.0.0/bin/npx"},
      {"fnm", {".fnm/node-versions/v20.1.0/installation/bin/npx"}, false,
       ".fnm/node-versions/v20.1.0/installation/bin/npx"},
      {"fnm second layout", {".local/share/fnm/node-versions/v19.0.0/installation/bin/npx", ".asdf/shims/npx"}, false,
       ".local/share/fnm/node-versions/v19.0.0/installation/bin/npx"},
      {"asdf", {".asdf/shims/npx"}, false, ".asdf/shims/npx"},
      {"folder is no file", {".volta/bin/npx/x"}, false, ""},
      {"appdata only", {"A:npm/npx"}, true, "A:npm/npx"},
      {"appdata unset", {"A:npm/npx"}, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home, appdata, empty;
    for (const std::string& file : row.files) {
      if (file.starts_with("A:")) {
        write_text(appdata.path() / file.substr(2), "");
      } else {
        write_text(home.path() / file, "");
      }
    }
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv appdata_env("APPDATA", row.appdata ? appdata.path().c_str() : nullptr);
    ScopedEnv path("PATH", empty.path().string());
    auto found = find_npx();
    if (row.expected.empty()) {
      EXPECT_FALSE(found);
    } else if (row.expected.starts_with("A:")) {
      EXPECT_EQ(found.value_or(""), (appdata.path() / row.expected.substr(2)).string());
    } else {
      EXPECT_EQ(found.value_or(""), (home.path() / row.expected).string());
    }
  }
  TempDir home, empty;
  write_text(home.path() / ".local/bin/uvx", "");
  write_text(home.path() / ".cargo/bin/uvx", "");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv profile("USERPROFILE", nullptr);
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(find_uvx().value_or(""), (home.path() / ".local/bin/uvx").string());
  fs::remove(home.path() / ".local/bin/uvx");
  EXPECT_EQ(find_uvx().value_or(""), (home.path() / ".cargo/bin/uvx").string());
}

}  // namespace
}  // namespace qv::registry::testing
