#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "core/env.h"
#include "core/hex.h"
#include "core/log_capture.h"
#include "core/sha256.h"
#include "download/archive_maker.h"
#include "json/reader.h"
#include "registry/install.h"
#include "registry/install_lock.h"
#include "registry/installed_store.h"
#include "registry/registry_fixture.h"
#include "update/release_server.h"

namespace qv::registry::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;

const std::map<std::string, std::string> kAgentFiles = {{"agent", "#!/bin/sh\necho agent\n"},
                                                        {"lib/data.txt", "data"}};

std::string uppercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class AgentInstallTest : public RegistryTest {
 protected:
  fs::path store() const { return data() / "installed-agents.json"; }
  fs::path agents() const { return data() / "agents"; }

  // Names in agents/<id> other than version folders: staging and set-aside folders.
  std::vector<std::string> leftovers(const std::string& id) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(agents() / id, ec)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }
};

TEST_F(AgentInstallTest, BinaryFromEachArchiveKind) {
  for (const std::string suffix : {".zip", ".tar.gz", ".tgz", ".tar.bz2"}) {
    SCOPED_TRACE(suffix);
    const std::string version = "1.0" + suffix;
    const std::string address = serve_archive("codex" + suffix, kAgentFiles);
    Json platform = platform_entry(address);
    platform["args"] = {"acp", 5, nullptr};
    platform["env"] = {{"B", "2"}, {"A", "1"}, {"C", 3}};
    write_cache({binary_entry("codex-acp", version, platform)});
    auto installed = install_agent_from_catalog(data_dir(), "codex-acp");
    ASSERT_TRUE(installed) << installed.error();

    const fs::path folder = agents() / "codex-acp" / version;
    auto file = read_installed_store(data_dir());
    ASSERT_TRUE(file);
    ASSERT_EQ(file->agents.size(), 1u);  // one record, replaced in place by each install
    const InstalledAgent& agent = file->agents[0];
    EXPECT_EQ(agent.id, "codex-acp");
    EXPECT_EQ(agent.registry_id, "codex-acp");
    EXPECT_EQ(agent.name, "Agent codex-acp");
    EXPECT_EQ(agent.version, version);
    EXPECT_EQ(agent.install_dir, folder.string());
    EXPECT_EQ(agent.cmd_abs, (folder / "./agent").string());
    EXPECT_TRUE(fs::is_regular_file(agent.cmd_abs));
    EXPECT_EQ(read_text(agent.cmd_abs), kAgentFiles.at("agent"));
    EXPECT_EQ(read_text(folder / "lib/data.txt"), "data");
    EXPECT_TRUE(fs::is_regular_file(folder / ("codex" + suffix)));  // the archive stays beside it
    EXPECT_THAT(agent.args, ElementsAre("acp"));
    EXPECT_EQ(agent.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
    EXPECT_GT(agent.installed_at, 1700000000);
    EXPECT_TRUE(leftovers("codex-acp").empty());

    struct stat st {};
    ASSERT_EQ(::stat(store().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto saved = json::parse(read_text(store()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved->at("agents").at(0).items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("id", "registry_id", "name", "version", "install_dir", "cmd_abs", "args", "env",
                                  "installed_at"));
  }
  // Every version stays on disk; the record names the last.
  EXPECT_EQ(std::distance(fs::directory_iterator(agents() / "codex-acp"), fs::directory_iterator()), 4);
}

TEST_F(AgentInstallTest, ReinstallReplacesTheFolderAndKeepsThePlace) {
  InstalledFile file;
  file.agents = {{.id = "a", .name = "A"}, {.id = "codex-acp", .name = "old"}, {.id = "b", .name = "B"}};
  ASSERT_TRUE(save_installed_store(data_dir(), file));
  write_cache({binary_entry("codex-acp", "2.0", platform_entry(serve_archive("one.tar.gz", {{"agent", "one"},
                                                                                            {"only-in-one", "x"}})))});
  ASSERT_TRUE(install_agent_from_catalog(data_dir(), "codex-acp"));
  write_cache({binary_entry("codex-acp", "2.0", platform_entry(serve_archive("two.tar.gz", {{"agent", "two"}})))});
  ASSERT_TRUE(install_agent_from_catalog(data_dir(), "codex-acp"));
  const fs::path folder = agents() / "codex-acp" / "2.0";
  EXPECT_EQ(read_text(folder / "agent"), "two");
  EXPECT_FALSE(fs::exists(folder / "only-in-one"));
  EXPECT_FALSE(fs::exists(folder / "one.tar.gz"));
  EXPECT_TRUE(leftovers("codex-acp").empty());
  auto agents_after = load_installed_store(data_dir()).agents;
  ASSERT_EQ(agents_after.size(), 3u);
  EXPECT_EQ(agents_after[1].id, "codex-acp");
  EXPECT_EQ(agents_after[1].version, "2.0");
  EXPECT_EQ(agents_after[2].id, "b");
}

TEST_F(AgentInstallTest, ChoiceOfKindAndEntryFaults) {
  struct Row {
    const char* name;
    std::string id;
    Json entry;  // null: no cache
    std::string platform;
    std::string error;
  };
  Json npx_only = {{"id", "goose"}, {"name", "G"}, {"version", "1"},
                   {"distribution", {{"binary", {{"other-key", Json::object()}}}, {"npx", 5}}}};
  std::vector<Row> rows = {
      {"unsupported", "nobody", nullptr, "linux-x86_64", "Unknown agent: nobody"},
      {"case differs", "Kimi", nullptr, "linux-x86_64", "Unknown agent: Kimi"},
      {"no platform", "vtcode", nullptr, "windows-x86_64", "No distribution available for platform windows-x86_64"},
      {"non-object kinds", "goose", npx_only, "linux-x86_64", "No distribution available for platform linux-x86_64"},
      {"no name", "kimi", Json{{"id", "kimi"}, {"version", "1"}}, "linux-x86_64", "registry agent has no name"},
      {"no version", "kimi", Json{{"id", "kimi"}, {"name", "K"}, {"version", 1}}, "linux-x86_64",
       "registry agent has no version"},
      {"no distribution", "kimi", Json{{"id", "kimi"}, {"name", "K"}, {"version", "1"}, {"distribution", "x"}},
       "linux-x86_64", "registry agent has no distribution"},
      {"platform entry not an object", "kimi",
       Json{{"id", "kimi"}, {"name", "K"}, {"version", "1"}, {"distribution", {{"binary", {{"p", 1}}}}}}, "p",
       "registry agent has no archive"},
      {"no cmd", "kimi", binary_entry("kimi", "1", {{"archive", "https://h/a.zip"}}), std::string(platform_key()),
       "registry agent has no cmd"},
  };
  for (const Row& row : rows) {
    fs::remove_all(data());
    if (!row.entry.is_null()) write_cache({row.entry});
    const auto before = tree_state(home());
    auto installed = install_agent_from_catalog(data_dir(), row.id, row.platform);
    ASSERT_FALSE(installed) << row.name;
    EXPECT_EQ(installed.error(), row.error) << row.name;
    EXPECT_EQ(tree_state(home()), before) << row.name;
  }
}

TEST_F(AgentInstallTest, HostileEntriesChangeNothingOutsideTheAgentFolder) {
  const std::string good = serve_archive("good.tar.gz", kAgentFiles);
  const std::string digest = core::to_hex(core::sha256(core::ByteView(
      reinterpret_cast<const std::uint8_t*>(read_text(scratch_.path() / "good.tar.gz").data()),
      read_text(scratch_.path() / "good.tar.gz").size())));
  // Hostile archives, packed with bsdtar's -P (keep "/" and "..") and -s (rename entries).
  const std::string dotdot = serve_archive("dotdot.tar.gz", {{"payload", "x"}}, {"-P", "-s", ",^,../../,", "payload"});
  const std::string absolute =
      serve_archive("absolute.tar.gz", {{"payload", "x"}}, {"-P", "-s", ",^," + home().string() + "/abs-,", "payload"});
  const std::string outward = serve_archive("outward.zip", {{"agent", "a"}, {"evil", "->../../../../canary"}});
  const std::string absolute_link = serve_archive("abslink.tar.gz", {{"agent", "a"}, {"evil", "->/etc"}});
  // Each link stays inside on its own text; resolved, d/l leaves: d/s is the root.
  const std::string through_link =
      serve_archive("through.tar", {{"d/agent", "a"}, {"d/s", "->.."}, {"d/l", "->s/../canary"}});
  server_.set("/files/not-an-archive.zip", {200, "this is not an archive"});

  write_text(data() / "x", "canary");
  write_text(home() / "canary", "canary");
  struct Row {
    const char* name;
    Json platform;
    std::string error_start;
  };
  auto with = [](Json entry, const char* key, Json value) {
    entry[key] = std::move(value);
    return entry;
  };
  const Row rows[] = {
      {"dotdot entry", platform_entry(dotdot), "archive entry leaves the install folder: ../../payload"},
      {"absolute entry", platform_entry(absolute), "archive entry leaves the install folder: /"},
      {"outward symlink", platform_entry(outward), "archive entry links outside it: ./evil"},
      {"absolute symlink", platform_entry(absolute_link), "archive entry links outside it: ./evil"},
      {"link through a link", platform_entry(through_link), "archive entry links outside it: d/l"},
      {"not an archive", platform_entry(server_.url("/files/not-an-archive.zip")), "cannot read archive: "},
      {"404", platform_entry(server_.url("/files/missing.zip")),
       "download failed: HTTP 404 from " + server_.url("/files/missing.zip") + " (curl exit 22)"},
      {"checksum mismatch", with(platform_entry(good), "sha256", std::string(64, 'a')),
       "checksum mismatch for " + good + ": registry " + std::string(64, 'a') + " != downloaded " + digest},
      {"checksum not hex", with(platform_entry(good), "sha256", "xyz"), "registry agent sha256 is not a SHA-256 hex"},
      {"option as archive", platform_entry("-K/etc/passwd"), "registry agent archive is not an https address: -K"},
      {"plain http elsewhere", platform_entry("http://example.com/a.zip"), "registry agent archive is not an https"},
      {"file address", platform_entry("file:///etc/passwd"), "registry agent archive is not an https address"},
      {"cmd climbs out", platform_entry(good, "./../../x"), "registry agent cmd does not stay inside"},
      {"cmd absolute", platform_entry(good, "/bin/sh"), "registry agent cmd does not stay inside"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(agents());
    write_cache({binary_entry("codex-acp", "1.0", row.platform)});
    const auto before = tree_state(home());
    auto installed = install_agent_from_catalog(data_dir(), "codex-acp");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(row.error_start)) << installed.error();
    auto after = tree_state(home());
    std::erase_if(after, [](const auto& item) { return item.first.starts_with(".quillvane/agents"); });
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_TRUE(leftovers("codex-acp").empty());
    EXPECT_FALSE(fs::exists(agents() / "codex-acp" / "1.0"));
  }
  // The version names a folder: only a plain name is accepted, before any write.
  for (const std::string version : {"../../x", "..", ".", "", "a/b", ".tmp-5", ".old-7"}) {
    write_cache({binary_entry("codex-acp", version, platform_entry(good))});
    const auto before = tree_state(home());
    auto installed = install_agent_from_catalog(data_dir(), "codex-acp");
    ASSERT_FALSE(installed) << version;
    EXPECT_EQ(installed.error(), "registry agent version is not a plain folder name: " + version);
    EXPECT_EQ(tree_state(home()), before) << version;
  }
  // A matching checksum installs, whatever the case of its digits.
  write_cache({binary_entry("codex-acp", "1.0", with(platform_entry(good), "sha256", uppercase(digest)))});
  auto installed = install_agent_from_catalog(data_dir(), "codex-acp");
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(AgentInstallTest, PastABoundTheInstallFailsAndItsStagingFolderGoes) {
  const std::string good = serve_archive("good.tar.gz", kAgentFiles);
  const std::uint64_t good_size = fs::file_size(scratch_.path() / "good.tar.gz");
  using download::testing::ArchiveKind;
  using download::testing::make_archive;
  const std::string bomb =
      make_archive(ArchiveKind::tar_gz, {{.name = "agent", .data = "a"}, {.name = "zeros", .zeros = 2 << 20}});
  server_.set("/files/bomb.tar.gz", {200, bomb});
  server_.set("/files/many.tar.gz", {200, download::testing::make_many_files(200000)});
  update::testing::ReleaseServer https;
  ASSERT_TRUE(https.up());
  ScopedEnv trust("CURL_CA_BUNDLE", https.cert().string());
  https.redirect("to-http.tar.gz", good);

  struct Row {
    const char* name;
    std::string archive;
    std::vector<std::pair<const char*, std::string>> env;
    std::string error;
  };
  const Row rows[] = {
      {"archive over its size bound", good, {{"QUILLVANE_DM_AGENT_ARCHIVE_MAX_BYTES", std::to_string(good_size - 1)}},
       "download failed: file larger than " + std::to_string(good_size - 1) + " bytes (curl exit 63)"},
      {"gzip bomb", server_.url("/files/bomb.tar.gz"), {{"QUILLVANE_DM_AGENT_UNPACK_MAX_BYTES", "1048576"}},
       "archive unpacks to more than 1 MiB"},
      {"200,000 entries", server_.url("/files/many.tar.gz"), {}, "archive has more than 100000 entries"},
      {"redirect to http", https.url("to-http.tar.gz"), {},
       "download failed: redirect to " + good + " refused: not https (curl exit 1)"},
  };
  write_text(home() / "canary", "canary");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : row.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    fs::remove_all(agents());
    write_cache({binary_entry("codex-acp", "1.0", platform_entry(row.archive))});
    const auto before = tree_state(home());
    auto installed = install_agent_from_catalog(data_dir(), "codex-acp");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), row.error);
    EXPECT_TRUE(leftovers("codex-acp").empty());
    EXPECT_FALSE(fs::exists(agents() / "codex-acp" / "1.0"));
    EXPECT_FALSE(fs::exists(store()));
    auto after = tree_state(home());
    std::erase_if(after, [](const auto& item) { return item.first.starts_with(".quillvane/agents"); });
    EXPECT_EQ(after, before);
  }
  // Within the bounds, the same archive installs.
  ScopedEnv at_bound("QUILLVANE_DM_AGENT_ARCHIVE_MAX_BYTES", std::to_string(good_size));
  write_cache({binary_entry("codex-acp", "1.0", platform_entry(good))});
  auto installed = install_agent_from_catalog(data_dir(), "codex-acp");
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(AgentInstallTest, SetIdBitsAndOwnersAreNotInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root could restore owners and set-id bits";
  using download::testing::ArchiveKind;
  using download::testing::make_archive;
  const std::string archive =
      make_archive(ArchiveKind::tar_gz, {{.name = "agent", .data = "#!/bin/sh\n", .mode = 04755, .uid = 1234},
                                         {.name = "helper", .data = "h", .mode = 02711, .gid = 1234},
                                         {.name = "tmp", .mode = 01777, .folder = true}});
  server_.set("/files/modes.tar.gz", {200, archive});
  write_cache({binary_entry("kimi", "1.0", platform_entry(server_.url("/files/modes.tar.gz")))});
  auto installed = install_agent_from_catalog(data_dir(), "kimi");
  ASSERT_TRUE(installed) << installed.error();
  const fs::path folder = agents() / "kimi" / "1.0";
  for (const char* name : {"agent", "helper", "tmp"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    EXPECT_EQ(st.st_gid, 0u) << name;
  }
  EXPECT_EQ(fs::status(folder / "agent").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(AgentInstallTest, UnreadableStoreRefusesBeforeAnyWork) {
  const std::string bad = R"({"agents":[{"id":"x"}]})";
  write_text(store(), bad);
  write_cache({binary_entry("codex-acp", "1.0", platform_entry(serve_archive("a.zip", kAgentFiles)))});
  EXPECT_EQ(install_agent_from_catalog(data_dir(), "codex-acp").error(), "installed store unreadable");
  EXPECT_EQ(read_text(store()), bad);
  EXPECT_EQ(server_.hits("/files/a.zip"), 0u);
  EXPECT_FALSE(fs::exists(agents()));
}

TEST_F(AgentInstallTest, WorkerLogsFailures) {
  core::log::LogCapture capture;
  report_agent_install_failure(data_dir(), "nobody");
  EXPECT_TRUE(capture.contains("agent install failed"));
  EXPECT_TRUE(capture.contains("Unknown agent: nobody"));
}

TEST_F(AgentInstallTest, ParallelInstallsOfDifferentAgentsAreAllRecorded) {
  const std::vector<std::string> ids = {"codex-acp", "opencode", "kimi", "goose", "mistral-vibe", "vtcode"};
  std::vector<Json> entries;
  for (const std::string& id : ids) {
    entries.push_back(binary_entry(id, "1.0", platform_entry(serve_archive(id + ".tar.gz", kAgentFiles))));
  }
  write_cache(entries);
  std::vector<std::thread> threads;
  for (const std::string& id : ids) {
    threads.emplace_back([&, id] {
      auto installed = install_agent_from_catalog(data_dir(), id);
      EXPECT_TRUE(installed) << id << ": " << installed.error();
    });
  }
  for (auto& thread : threads) thread.join();
  auto recorded = load_installed_store(data_dir()).agents;
  ASSERT_EQ(recorded.size(), ids.size());
  for (const InstalledAgent& agent : recorded) {
    EXPECT_TRUE(fs::is_regular_file(agent.cmd_abs)) << agent.id;
    EXPECT_TRUE(leftovers(agent.id).empty()) << agent.id;
  }
}

TEST_F(AgentInstallTest, InstallsOfOneAgentRunOneAtATime) {
  const std::string address = serve_archive("held.tar.gz", kAgentFiles);
  server_.set("/files/held.tar.gz", {200, read_text(scratch_.path() / "held.tar.gz"), /*hold=*/true});
  write_cache({binary_entry("kimi", "1.0", platform_entry(address))});
  std::thread first([&] { EXPECT_TRUE(install_agent_from_catalog(data_dir(), "kimi")); });
  server_.wait_held("/files/held.tar.gz", 1);
  std::thread second([&] { EXPECT_TRUE(install_agent_from_catalog(data_dir(), "kimi")); });
  while (install_waiters("kimi") == 0) std::this_thread::yield();
  server_.release();
  first.join();
  second.join();
  EXPECT_EQ(server_.hits("/files/held.tar.gz"), 2u);
  EXPECT_EQ(server_.max_in_flight("/files/held.tar.gz"), 1u);
  auto recorded = load_installed_store(data_dir()).agents;
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(read_text(recorded[0].cmd_abs), kAgentFiles.at("agent"));
  EXPECT_TRUE(leftovers("kimi").empty());
}

// The daemon stopping ends an archive download under way at once, instead of
// leaving curl to its time limit: nothing is installed, nothing is left.
TEST_F(AgentInstallTest, AStopEndsADownloadUnderWay) {
  const std::string address = serve_archive("stalled.tar.gz", kAgentFiles);
  server_.set("/files/stalled.tar.gz", {200, read_text(scratch_.path() / "stalled.tar.gz"), /*hold=*/true});
  write_cache({binary_entry("kimi", "1.0", platform_entry(address))});
  auto stop = std::make_shared<download::Cancel>();
  core::log::LogCapture log("info");
  std::thread worker([&] { report_agent_install_failure(data_dir(), "kimi", stop); });
  server_.wait_held("/files/stalled.tar.gz", 1);
  stop->request();
  worker.join();
  server_.release();
  EXPECT_TRUE(log.contains("ERROR quillvane::management: agent install failed agent_id=kimi error=\"download failed: "
                           "interrupted\""))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(load_installed_store(data_dir()).agents.empty());
  EXPECT_TRUE(leftovers("kimi").empty());
}

}  // namespace
}  // namespace qv::registry::testing
