#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "core/env.h"
#include "core/time.h"
#include "json/reader.h"
#include "json/writer.h"
#include "registry/catalog.h"
#include "registry/error_text.h"
#include "registry/registry_fetch.h"
#include "registry/download_bounds.h"
#include "registry/registry_fixture.h"
#include "update/release_server.h"

namespace qv::registry::testing {
namespace {

using json::Json;
using ::testing::ElementsAre;


class RegistryFetchTest : public RegistryTest {
 protected:
  fs::path cache() const { return data() / "catalog-cache.json"; }
  void serve_registry(std::string body, unsigned status = 200) { server_.set("/registry.json", {status, std::move(body)}); }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data())) {
      if (entry.path().extension() == ".tmp") out.push_back(entry.path().filename());
    }
    return out;
  }
};

TEST_F(RegistryFetchTest, StoresSupportedAgentsAndAnswersLive) {
  serve_registry(R"({"version":"1.0.0","agents":[{"id":"vtcode","name":"V","version":"1"},
    {"id":"codex-acp","name":"C","version":"2","x":[1]},{"id":"unknown","version":"3"}]})");
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto response = fetch_registry_catalog(data_dir());
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->at("meta").at("source"), "live");
  EXPECT_EQ(ids_of(response->at("agents")), (std::vector<std::string>{"codex-acp", "vtcode"}));
  EXPECT_EQ(response->at("agents").at(0).at("install_state"), "idle");

  const std::string stored = read_text(cache());
  EXPECT_TRUE(stored.starts_with("{\n  \"version\": \"1.0.0\",\n  \"fetched_at\": \"")) << stored;
  EXPECT_FALSE(stored.ends_with("\n"));
  auto document = json::parse(stored);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->at("fetched_at"), response->at("meta").at("fetched_at"));
  EXPECT_GE(core::parse_rfc3339(document->at("fetched_at").get<std::string>()).value(), before);
  EXPECT_EQ(json::dump(document->at("agents")),
            R"([{"id":"codex-acp","name":"C","version":"2","x":[1]},{"id":"vtcode","name":"V","version":"1"}])");
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temporaries().empty());

  // The next catalog merges the cache with the snapshot.
  auto catalog = build_catalog_response(data_dir());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->at("meta").at("source"), "cache+bundled");
  EXPECT_EQ(catalog->at("agents").size(), 12u);
  EXPECT_EQ(catalog->at("agents").at(0).at("version"), "2");
}

TEST_F(RegistryFetchTest, BareArrayAndPreferBundled) {
  serve_registry(R"([{"id":"deepagents","name":"D","version":"9"}])");
  auto response = fetch_registry_catalog(data_dir());
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->at("agents").size(), 1u);
  EXPECT_EQ(response->at("agents").at(0).at("version"), "9");
  EXPECT_EQ(build_catalog_response(data_dir())->at("agents").at(7).at("version"), "0.1.14");
}

TEST_F(RegistryFetchTest, FailuresLeaveTheCacheByteForByte) {
  const std::string old_cache = "{\"agents\": [], \"keep\": \"me\"}";
  write_text(cache(), old_cache);
  struct Row {
    const char* name;
    unsigned status;
    std::string body;
    std::string error;
  };
  const Row rows[] = {
      {"404", 404, "missing", "registry fetch failed: HTTP 404 from " + server_.url("/registry.json") + " (curl exit 22)"},
      {"not UTF-8", 200, "[\"ok\", \"\xff\"]", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"not JSON", 200, "<html>", "expected value at line 1 column 1"},
      {"no supported agents", 200, R"({"agents":[{"id":"other"},{"id":"KIMI"}]})",
       "CDN response contained no whitelisted agents"},
      {"no agents member", 200, R"({"items":[{"id":"kimi"}]})", "CDN response contained no whitelisted agents"},
      {"a number", 200, "5", "CDN response contained no whitelisted agents"},
  };
  for (const Row& row : rows) {
    serve_registry(row.body, row.status);
    auto response = fetch_registry_catalog(data_dir());
    ASSERT_FALSE(response) << row.name;
    EXPECT_EQ(response.error(), row.error) << row.name;
    EXPECT_EQ(read_text(cache()), old_cache) << row.name;
    EXPECT_TRUE(temporaries().empty()) << row.name;
  }
}

TEST_F(RegistryFetchTest, CurlRunAndItsFailures) {
  const fs::path fakes = install_fakes(scratch_.path() / "fakes", {"curl"});
  const fs::path log = scratch_.path() / "log";
  ScopedEnv fake_log("QV_FAKE_LOG", log.string());
  {
    ScopedEnv path("PATH", fakes.string() + ":" + core::env_var("PATH").value_or(""));
    EXPECT_EQ(fetch_registry_catalog(data_dir()).error(), "registry fetch failed: timed out after 20 s (curl exit 28)");
    const auto runs = fake_runs(log);
    ASSERT_EQ(runs.size(), 1u);
    // Plain http only because the address is this machine's; redirects only to https.
    EXPECT_THAT(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 10),
                ElementsAre("curl", "-fsSLN", "--proto", "=http,https", "--proto-redir", "=https", "--max-time", "20",
                            "--max-filesize", "16777216"));
    EXPECT_EQ(runs[0].back(), server_.url("/registry.json"));
  }
  {
    ScopedEnv path("PATH", scratch_.path().string());
    EXPECT_EQ(fetch_registry_catalog(data_dir()).error(), "failed to run curl: No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(RegistryFetchTest, TheDocumentIsBoundedAndHttpsAllTheWay) {
  const std::string old_cache = "{\"agents\": []}";
  write_text(cache(), old_cache);
  std::string document = R"([{"id":"kimi","name":"K","version":"5"}])";
  document.resize(100, ' ');
  serve_registry(document);
  {
    ScopedEnv bound("QUILLVANE_DM_REGISTRY_MAX_BYTES", "99");
    EXPECT_EQ(fetch_registry_catalog(data_dir()).error(),
              "registry fetch failed: file larger than 99 bytes (curl exit 63)");
    EXPECT_EQ(read_text(cache()), old_cache);
    bound.set("100");
    EXPECT_TRUE(fetch_registry_catalog(data_dir()));
  }
  EXPECT_EQ(registry_document_max_bytes(), 16u << 20);

  write_text(cache(), old_cache);
  update::testing::ReleaseServer https;
  ASSERT_TRUE(https.up());
  ScopedEnv trust("CURL_CA_BUNDLE", https.cert().string());
  https.redirect("registry.json", server_.url("/registry.json"));
  registry_env_.set(https.url("registry.json"));
  EXPECT_EQ(fetch_registry_catalog(data_dir()).error(),
            "registry fetch failed: redirect to " + server_.url("/registry.json") +
                " refused: not https (curl exit 1)");
  EXPECT_EQ(server_.hits("/registry.json"), 2u) << "the http address was never asked";

  registry_env_.set("http://registry.example/registry.json");
  EXPECT_EQ(fetch_registry_catalog(data_dir()).error(),
            "registry address is not https: http://registry.example/registry.json");
  EXPECT_EQ(read_text(cache()), old_cache);
}

TEST(RegistryUrl, EnvironmentOrDefault) {
  {
    ScopedEnv url("QUILLVANE_REGISTRY_URL", nullptr);
    EXPECT_EQ(registry_url(), "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json");
  }
  ScopedEnv url("QUILLVANE_REGISTRY_URL", " http://x/ ");
  EXPECT_EQ(registry_url(), " http://x/ ");
}

TEST(CatalogStaleness, SixHours) {
  const auto now = core::parse_rfc3339("2026-12-13T12:00:00Z").value();
  auto response = [](Json fetched_at) { return Json{{"agents", Json::array()}, {"meta", {{"fetched_at", fetched_at}}}}; };
  EXPECT_TRUE(catalog_is_stale(response("2026-12-13T06:00:00Z"), now));
  EXPECT_FALSE(catalog_is_stale(response("2026-12-13T06:00:00.001Z"), now));
  EXPECT_FALSE(catalog_is_stale(response("2026-12-13T07:00:00+01:00"), now - std::chrono::seconds(1)));
  EXPECT_FALSE(catalog_is_stale(response("2027-06-10T07:40:13Z"), now));
  EXPECT_TRUE(catalog_is_stale(response(" 2026-12-13T11:00:00Z "), now));
  EXPECT_TRUE(catalog_is_stale(response("later"), now));
  EXPECT_TRUE(catalog_is_stale(response(5), now));
  EXPECT_TRUE(catalog_is_stale(Json{{"agents", Json::array()}}, now));
  EXPECT_TRUE(catalog_is_stale(Json::array(), now));
}

TEST_F(RegistryFetchTest, OneBackgroundRefreshAtATime) {
  server_.set("/registry.json", {200, R"([{"id":"kimi","name":"K","version":"5"}])", /*hold=*/true});
  const Json stale = empty_catalog_response();
  Json old = stale;
  old["meta"]["fetched_at"] = "2000-01-01T00:00:00Z";
  async::Runtime runtime;
  EXPECT_FALSE(refresh_catalog_if_stale(data_dir(), stale, runtime.executor()));  // fresh: no refresh
  EXPECT_TRUE(refresh_catalog_if_stale(data_dir(), old, runtime.executor()));
  server_.wait_held("/registry.json", 1);
  EXPECT_FALSE(refresh_catalog_if_stale(data_dir(), old, runtime.executor()));
  server_.release();
  // The flag clears when the refresh ends; then the next stale catalog starts one.
  while (!refresh_catalog_if_stale(data_dir(), old, runtime.executor())) std::this_thread::yield();
  EXPECT_EQ(build_catalog_response(data_dir())->at("agents").at(2).at("version"), "5");
}

TEST(Utf8ErrorText, FirstFault) {
  struct Row {
    std::string bytes;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"plain é ok", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
      {"x\xf0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xf4\x90", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Row& row : rows) EXPECT_EQ(utf8_error_text(row.bytes), row.text) << row.bytes;
}

}  // namespace
}  // namespace qv::registry::testing
