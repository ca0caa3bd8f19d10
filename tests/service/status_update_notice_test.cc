// `quillvane status` ends its summary with a one-line notice when the
// release server's beta manifest names a newer release; the loopback HTTPS
// release server stands in for it.
#include <gtest/gtest.h>

#include "json/json.h"
#include "service/tool_fixture.h"
#include "update/release_server.h"

namespace qv::service {
namespace {

using update::testing::ReleaseServer;

constexpr char kManifestPath[] = "builds/desktop/quillvane/channels/beta/x86_64-unknown-linux-gnu.json";

class StatusUpdateNotice : public testing::ToolFixture {
 protected:
  StatusUpdateNotice() {
    update_origin_ = server_.origin();
    ca_bundle_ = server_.cert().string();
  }

  void publish_version(const std::string& version) {
    server_.publish(kManifestPath, R"({"version":")" + version + R"(","archive":{"url":")" +
                                       server_.url("none.tar") + R"(","sha256":")" + std::string(64, '0') + R"("}})");
  }

  std::string summary() const {
    return "QuillVane v0.1.144\n"
           "  Daemon     not running\n"
           "  Relay      " + relay_.daemon_url() + "\n"
           "  Phones     none paired\n"
           "  Autostart  not installed\n"
           "\n"
           "Start it with `quillvane start` (or just `quillvane`).\n";
  }

  ReleaseServer server_;
};

TEST_F(StatusUpdateNotice, ANewerReleaseIsNoticedAfterTheSummary) {
  ASSERT_TRUE(server_.up());
  publish_version("0.1.145");
  auto status = tool({"status"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_EQ(status.out, summary() + "\nUpdate available: v0.1.144 \xE2\x86\x92 v0.1.145 \xE2\x80\x94 run `quillvane update`.\n");

  // The JSON report makes no check.
  auto report = tool({"status", "--json"});
  EXPECT_EQ(report.status.code, 0) << report.err;
  EXPECT_FALSE(json::Json::parse(report.out).contains("update")) << report.out;
  EXPECT_EQ(report.out.find("Update available"), std::string::npos) << report.out;
}

TEST_F(StatusUpdateNotice, NothingNewerOrNoAnswerSaysNothing) {
  ASSERT_TRUE(server_.up());
  for (const char* version : {"0.1.144", "v0.1.144", "0.1.143", "0.1.145-beta", "not a version"}) {
    publish_version(version);
    auto status = tool({"status"});
    EXPECT_EQ(status.status.code, 0) << status.err;
    EXPECT_EQ(status.out, summary()) << version;
  }
  // A manifest that is not there, and a server that does not answer.
  std::filesystem::remove(server_.folder() / kManifestPath);
  EXPECT_EQ(tool({"status"}).out, summary());
  update_origin_ = "https://127.0.0.1:9";
  EXPECT_EQ(tool({"status"}).out, summary());
}

}  // namespace
}  // namespace qv::service
