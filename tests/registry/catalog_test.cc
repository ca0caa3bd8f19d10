#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time.h"
#include "json/reader.h"
#include "json/writer.h"
#include "registry/catalog.h"
#include "registry/installed_store.h"
#include "registry/registry_fixture.h"
#include "registry/supported_agents.h"

namespace qv::registry::testing {
namespace {

using json::Json;
using json::dump;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;


std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}


TEST(SupportedAgents, BuiltInListAndPlatform) {
  EXPECT_EQ(supported_agent_ids(), kSupportedIds);
  EXPECT_EQ(supported_agent_position("kimi"), 2u);
  EXPECT_FALSE(supported_agent_position("Kimi"));
  EXPECT_TRUE(parse_supported_agents(R"(["a","b"])"));
  for (const char* bad : {"{}", R"(["a",1])", "[", R"("a")"}) {
    EXPECT_EQ(parse_supported_agents(bad).error(), "registry/supported-agents.json must be a JSON array of agent ids")
        << bad;
  }
  EXPECT_THAT(std::string(platform_key()), ::testing::AnyOf("linux-x86_64", "linux-aarch64"));
}

TEST(CatalogSnapshot, TwelveAgentsEveryOneDescribed) {
  auto snapshot = json::parse(catalog_snapshot_text());
  ASSERT_TRUE(snapshot);
  EXPECT_THAT(keys_of(*snapshot), ElementsAre("version", "fetched_at", "agents"));
  EXPECT_EQ(snapshot->at("version"), "1.0.0");
  EXPECT_EQ(snapshot->at("fetched_at"), "2026-06-10T07:40:13Z");
  EXPECT_EQ(ids_of(snapshot->at("agents")), kSupportedIds);
  std::vector<std::string> bundled;
  for (const Json& agent : snapshot->at("agents")) {
    const std::string id = agent.at("id");
    EXPECT_TRUE(agent.at("description").is_string()) << id;
    EXPECT_TRUE(agent.at("distribution").is_object()) << id;
    for (const char* key : {"repository", "authors", "license", "icon"}) EXPECT_TRUE(agent.contains(key)) << id << key;
    EXPECT_EQ(agent.contains("website"), id != "codex-acp" && id != "claude-acp") << id;
    if (agent.contains("prefer_bundled")) bundled.push_back(id);
  }
  EXPECT_THAT(bundled, ElementsAre("deepagents", "pi"));
  const Json& opencode = snapshot->at("agents").at(1);
  EXPECT_THAT(keys_of(opencode), ElementsAre("id", "name", "version", "description", "repository", "website",
                                             "authors", "license", "icon", "distribution"));
  // The Linux keys: vtcode installs here; codex-acp ships a .tar.gz; goose a .tar.bz2.
  auto archive = [&](std::size_t at, const char* key) {
    return snapshot->at("agents").at(at).at("distribution").at("binary").at(key).at("archive").get<std::string>();
  };
  EXPECT_TRUE(archive(0, "linux-x86_64").ends_with(".tar.gz"));
  EXPECT_TRUE(archive(0, "windows-x86_64").ends_with(".zip"));
  EXPECT_TRUE(archive(4, "linux-x86_64").ends_with(".tar.bz2"));
  EXPECT_TRUE(archive(11, "linux-x86_64").ends_with(".tar.gz"));
  EXPECT_EQ(snapshot->at("agents").at(4).at("distribution").at("binary").at("windows-x86_64").at("cmd"),
            "./goose-package\\goose.exe");
}

TEST(CatalogDocument, FetchedAtForms) {
  const std::string now_marker = "NOW";
  struct Row {
    std::string member;  // the JSON text of `fetched_at`, empty for none
    std::string expected;
  };
  const Row rows[] = {
      {R"("2025-01-02T03:04:05Z")", "2025-01-02T03:04:05Z"},
      {R"(" 2025-01-02T03:04:05+02:00 ")", " 2025-01-02T03:04:05+02:00 "},
      // Valid date-times whatever their instant: outside what a clock holds, a leap second.
      {R"("1600-01-01T00:00:00Z")", "1600-01-01T00:00:00Z"},
      {R"("0000-01-01T00:00:00+01:00")", "0000-01-01T00:00:00+01:00"},
      {R"("9999-12-31T23:59:59.999Z")", "9999-12-31T23:59:59.999Z"},
      {R"("2016-12-31T23:59:60Z")", "2016-12-31T23:59:60Z"},
      {R"("2025-01-02T03:04:61Z")", now_marker},
      {R"("2025-02-29T00:00:00Z")", now_marker},
      {"1700000000000", "2023-11-14T22:13:20Z"},
      {R"("1700000000000")", "2023-11-14T22:13:20Z"},
      {"1700000000123", "2023-11-14T22:13:20.123Z"},
      {"1700000000500", "2023-11-14T22:13:20.5Z"},
      {"-1000", "1969-12-31T23:59:59Z"},
      {"-62167219200000", "0000-01-01T00:00:00Z"},
      {"253402300799999", "9999-12-31T23:59:59.999Z"},
      {"253402300800000", now_marker},
      {R"("99999999999999999999999999999999999999999")", now_marker},
      {"1.5", now_marker},
      {"1e3", now_marker},
      {R"("yesterday")", now_marker},
      {R"("-1000")", now_marker},
      {R"("")", now_marker},
      {"null", now_marker},
      {"true", now_marker},
      {"[]", now_marker},
      {"", now_marker},
  };
  for (const Row& row : rows) {
    std::string text = row.member.empty() ? R"({"agents":[]})" : R"({"fetched_at":)" + row.member + R"(,"agents":[]})";
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    auto parsed = parse_catalog_document(text);
    ASSERT_TRUE(parsed) << text;
    if (row.expected == now_marker) {
      auto instant = core::parse_rfc3339(parsed->fetched_at);
      ASSERT_TRUE(instant) << text << " -> " << parsed->fetched_at;
      EXPECT_GE(*instant, before) << text;
    } else {
      EXPECT_EQ(parsed->fetched_at, row.expected) << text;
    }
  }
  EXPECT_EQ(parse_catalog_document("{").error(), "EOF while parsing an object at line 1 column 1");
  auto not_object = parse_catalog_document("[1]");
  ASSERT_TRUE(not_object);
  EXPECT_TRUE(not_object->agents.empty());
}

TEST(CatalogDocument, KeepsSupportedEntriesInSupportedOrder) {
  auto parsed = parse_catalog_document(R"({"agents":[
    {"id":"vtcode","n":1}, 5, {"id":"x"}, {"id":3}, {"name":"none"}, {"id":"codex-acp","n":2},
    {"id":"Kimi"}, {"id":"codex-acp","n":3}, "kimi"]})");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->agents.size(), 3u);
  EXPECT_EQ(dump(parsed->agents[0]), R"({"id":"codex-acp","n":2})");
  EXPECT_EQ(dump(parsed->agents[1]), R"({"id":"codex-acp","n":3})");
  EXPECT_EQ(dump(parsed->agents[2]), R"({"id":"vtcode","n":1})");
}

TEST(CatalogMembers, RemovalMovesTheLastMemberIntoTheGap) {
  Json object = json::parse(R"({"a":1,"b":2,"c":3,"d":4})").value();
  EXPECT_TRUE(remove_member(object, "b"));
  EXPECT_EQ(dump(object), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(remove_member(object, "c"));
  EXPECT_EQ(dump(object), R"({"a":1,"d":4})");
  EXPECT_FALSE(remove_member(object, "zz"));
  Json array = Json::array();
  EXPECT_FALSE(remove_member(array, "a"));
}

TEST(CatalogMembers, FindById) {
  std::vector<Json> entries = {Json(1), Json{{"id", 5}}, Json{{"id", "kimi"}, {"n", 1}}, Json{{"id", "kimi"}, {"n", 2}}};
  ASSERT_TRUE(find_catalog_agent_by_id(entries, "kimi"));
  EXPECT_EQ(find_catalog_agent_by_id(entries, "kimi")->at("n"), 1);
  EXPECT_FALSE(find_catalog_agent_by_id(entries, "KIMI"));
  auto index = index_catalog_by_id(entries);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("kimi").at("n"), 2);
}

class CatalogTest : public RegistryTest {};

TEST_F(CatalogTest, NoCacheIsTheSnapshotAlone) {
  auto response = build_catalog_response(data_dir());
  ASSERT_TRUE(response);
  EXPECT_THAT(keys_of(*response), ElementsAre("agents", "meta"));
  EXPECT_EQ(dump(response->at("meta")), R"({"source":"bundled","fetched_at":"2026-06-10T07:40:13Z"})");
  EXPECT_EQ(ids_of(response->at("agents")), kSupportedIds);
  for (const Json& agent : response->at("agents")) {
    EXPECT_FALSE(agent.contains("prefer_bundled")) << agent.at("id");
    auto keys = keys_of(agent);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(keys.end() - 4, keys.end()),
                ElementsAre("installed_version", "latest_version", "update_available", "install_state"));
    EXPECT_TRUE(agent.at("installed_version").is_null());
    EXPECT_EQ(agent.at("latest_version"), agent.at("version"));
    EXPECT_EQ(agent.at("update_available"), false);
    EXPECT_EQ(agent.at("install_state"), "idle");
  }
  // Taken from the snapshot with prefer_bundled removed, deepagents has icon fourth.
  EXPECT_EQ(keys_of(response->at("agents").at(7)).at(3), "icon");
}

TEST_F(CatalogTest, CacheMergeTable) {
  struct Row {
    const char* name;
    std::string agents;  // the cache's agents array
    std::vector<std::string> ids;
    std::function<void(const Json& agents)> check;
  };
  std::vector<std::string> all = kSupportedIds;
  std::vector<std::string> codex_twice = kSupportedIds;
  codex_twice.insert(codex_twice.begin(), "codex-acp");
  const Row rows[] = {
      {"one newer codex-acp", R"([{"id":"codex-acp","name":"C","version":"0.17.0"}])", all,
       [](const Json& a) { EXPECT_EQ(a.at(0).at("version"), "0.17.0"); EXPECT_EQ(a.at(1).at("id"), "opencode"); }},
      {"deepagents from the snapshot",
       R"([{"id":"deepagents","name":"D","version":"9.9.9"},{"id":"kilo","version":"1","prefer_bundled":true}])", all,
       [](const Json& a) {
         EXPECT_EQ(a.at(7).at("version"), "0.1.14");
         EXPECT_FALSE(a.at(7).contains("prefer_bundled"));
         EXPECT_EQ(a.at(6).at("version"), "1");  // a cache entry keeps its own flag
         EXPECT_EQ(a.at(6).at("prefer_bundled"), true);
       }},
      {"unsupported ids dropped", R"([{"id":"other","version":"1"},7])", all, [](const Json&) {}},
      {"codex-acp twice", R"([{"id":"codex-acp","version":"a"},{"id":"codex-acp","version":"b"}])", codex_twice,
       [](const Json& a) { EXPECT_EQ(a.at(0).at("version"), "a"); EXPECT_EQ(a.at(1).at("version"), "b"); }},
      {"vtcode before codex-acp", R"([{"id":"vtcode","version":"v"},{"id":"codex-acp","version":"c"}])", all,
       [](const Json& a) { EXPECT_EQ(a.at(0).at("version"), "c"); EXPECT_EQ(a.at(11).at("version"), "v"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(data() / "catalog-cache.json", R"({"version":"1.0.0","fetched_at":"2026-01-01T00:00:00Z","agents":)" +
                                                  row.agents + "}");
    auto response = build_catalog_response(data_dir());
    ASSERT_TRUE(response);
    EXPECT_EQ(dump(response->at("meta")), R"({"source":"cache+bundled","fetched_at":"2026-01-01T00:00:00Z"})");
    EXPECT_EQ(ids_of(response->at("agents")), row.ids);
    row.check(response->at("agents"));
  }
}

TEST_F(CatalogTest, UnusableCacheFilesFallBack) {
  struct Row {
    std::string text;
    std::string source;
  };
  const Row rows[] = {
      {"not json", "bundled"},
      {"{\"agents\":[\xff]}", "bundled"},
      {"\xEF\xBB\xBF{}", "bundled"},
      {"[1,2]", "cache+bundled"},
      {R"({"agents":"x"})", "cache+bundled"},
  };
  for (const Row& row : rows) {
    write_text(data() / "catalog-cache.json", row.text);
    auto response = build_catalog_response(data_dir());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->at("meta").at("source"), row.source) << row.text;
    EXPECT_EQ(ids_of(response->at("agents")), kSupportedIds) << row.text;
  }
  fs::remove(data() / "catalog-cache.json");
  fs::create_directories(data() / "catalog-cache.json");
  EXPECT_EQ(build_catalog_response(data_dir())->at("meta").at("source"), "bundled");
}

TEST_F(CatalogTest, InstallStateAnnotations) {
  struct Row {
    std::string installed;  // the installed version, empty for not installed
    std::optional<std::string> catalog_version;
    Json installed_version;
    std::string latest;
    bool update;
  };
  const Row rows[] = {
      {"0.15.0", "0.16.0", "0.15.0", "0.16.0", true}, {"0.16.0", "0.16.0", "0.16.0", "0.16.0", false},
      {"0.16", "0.16.0", "0.16", "0.16.0", true},     {"", "0.16.0", nullptr, "0.16.0", false},
      {"1.0", std::nullopt, "1.0", "", true},
  };
  for (const Row& row : rows) {
    Json entry = {{"id", "codex-acp"}, {"name", "C"}};
    if (row.catalog_version) entry["version"] = *row.catalog_version;
    entry["installed_version"] = "placeholder";  // an existing member keeps its place
    InstalledFile file;
    if (!row.installed.empty()) {
      file.agents.push_back({.id = "local-codex", .registry_id = "codex-acp", .name = "C", .version = row.installed});
      file.agents.push_back({.id = "codex-acp", .name = "C", .version = "ignored, second"});
    }
    ASSERT_TRUE(save_installed_store(data_dir(), file));
    auto annotated = annotate_catalog_agents(data_dir(), {entry, Json("not an object")});
    ASSERT_EQ(annotated.size(), 1u);
    const Json& a = annotated[0];
    EXPECT_EQ(a.at("installed_version"), row.installed_version) << row.installed;
    EXPECT_EQ(a.at("latest_version"), row.latest);
    EXPECT_EQ(a.at("update_available"), row.update) << row.installed;
    EXPECT_EQ(a.at("install_state"), "idle");
    std::vector<std::string> expected_keys = {"id", "name"};
    if (row.catalog_version) expected_keys.push_back("version");
    for (const char* k : {"installed_version", "latest_version", "update_available", "install_state"}) {
      expected_keys.push_back(k);
    }
    EXPECT_EQ(keys_of(a), expected_keys);
  }
}

TEST(CatalogEmpty, BundledNow) {
  Json response = empty_catalog_response();
  EXPECT_THAT(keys_of(response), ElementsAre("agents", "meta"));
  EXPECT_TRUE(response.at("agents").empty());
  EXPECT_EQ(response.at("meta").at("source"), "bundled");
  EXPECT_TRUE(core::parse_rfc3339(response.at("meta").at("fetched_at").get<std::string>()));
}

}  // namespace
}  // namespace qv::registry::testing
