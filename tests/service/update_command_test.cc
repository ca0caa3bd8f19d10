// `quillvane update` against a loopback HTTPS release server: the real curl
// (trusting the test's certificate through CURL_CA_BUNDLE) and tar, a link
// to the built program as the installed one, and a running daemon restarted
// from the installed path.
#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "download/size_text.h"
#include "json/json.h"
#include "proc/spawn.h"
#include "service/tool_fixture.h"
#include "update/release_server.h"

namespace qv::service {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using update::testing::make_tar;
using update::testing::ReleaseServer;

constexpr char kManifestPath[] = "builds/desktop/quillvane/channels/beta/x86_64-unknown-linux-gnu.json";

class UpdateCommand : public testing::ToolFixture {
 protected:
  UpdateCommand() {
    update_origin_ = server_.origin();
    ca_bundle_ = server_.cert().string();
    fs::create_directories(program().parent_path());
    std::error_code ec;
    fs::create_hard_link(QV_QUILLVANE_BIN, program(), ec);
    if (ec) fs::copy_file(QV_QUILLVANE_BIN, program());
  }

  fs::path program() const { return root_.path() / "Quill Vane" / "quillvane"; }
  fs::path beside(const char* extension) const {
    auto path = program();
    return path.replace_extension(extension);
  }

  // The manifest of the beta channel naming `version` at `archive_url`.
  void publish_manifest(const std::string& version, const std::string& archive_url, const std::string& sha256) {
    server_.publish(kManifestPath, R"({"version":")" + version + R"(","archive":{"url":")" + archive_url +
                                       R"(","sha256":")" + sha256 + R"("}})");
  }

  // A release whose program runs the built one under its own name: the
  // archive stays small, and the daemon it starts shows where it was
  // started from in its argv[0].
  std::string publish_release(const std::string& name) {
    const std::string program = std::string("#!/bin/bash\nexec -a \"$0\" '") + QV_QUILLVANE_BIN + "' \"$@\"\n";
    return server_.publish(name, make_tar({{"quillvane-0.1.145/quillvane", program}}));
  }

  void expect_unchanged() {
    EXPECT_TRUE(fs::equivalent(program(), QV_QUILLVANE_BIN));
    EXPECT_FALSE(fs::exists(beside("new")));
    EXPECT_FALSE(fs::exists(beside("old")));
    EXPECT_FALSE(fs::exists(beside("update-stage")));
  }

  void expect_restart(const std::vector<std::string>& start_args, const std::string& mode);

  ReleaseServer server_;
};

TEST_F(UpdateCommand, UpToDateAndCheckDownloadNothing) {
  ASSERT_TRUE(server_.up());
  publish_manifest("v0.1.144", server_.url("none.tar"), std::string(64, '0'));
  auto same = tool({"update"}, program().string());
  EXPECT_EQ(same.status.code, 0) << same.err;
  EXPECT_EQ(same.out, "QuillVane update\n  current : 0.1.144\n  latest  : v0.1.144 (beta)\nAlready up to date.\n");

  publish_manifest("0.1.145", server_.url("none.tar"), std::string(64, '0'));
  auto check = tool({"update", "--check"}, program().string());
  EXPECT_EQ(check.status.code, 0) << check.err;
  EXPECT_EQ(check.out,
            "QuillVane update\n  current : 0.1.144\n  latest  : 0.1.145 (beta)\n"
            "Update available: 0.1.144 -> 0.1.145.\nRun `quillvane update` to install it.\n");
  expect_unchanged();
}

// `status` ends its summary with a notice of a newer release; the JSON
// report makes no check.
TEST_F(UpdateCommand, StatusNoticesANewerRelease) {
  ASSERT_TRUE(server_.up());
  const std::string summary = tool({"status"}).out;  // nothing published: no notice
  EXPECT_TRUE(summary.starts_with("QuillVane v0.1.144\n  Daemon     not running\n")) << summary;
  EXPECT_EQ(summary.find("Update available"), std::string::npos) << summary;

  publish_manifest("0.1.145", server_.url("none.tar"), std::string(64, '0'));
  auto status = tool({"status"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            summary + "\nUpdate available: v0.1.144 \xE2\x86\x92 v0.1.145 \xE2\x80\x94 run `quillvane update`.\n");
  auto report = tool({"status", "--json"});
  EXPECT_EQ(report.status.code, 0) << report.err;
  EXPECT_EQ(report.out.find("Update available"), std::string::npos) << report.out;
  EXPECT_TRUE(json::Json::accept(report.out)) << report.out;

  // Nothing newer, or no answer: nothing is said.
  for (const char* version : {"0.1.144", "v0.1.144", "0.1.143", "0.1.145-beta", "not a version"}) {
    publish_manifest(version, server_.url("none.tar"), std::string(64, '0'));
    EXPECT_EQ(tool({"status"}).out, summary) << version;
  }
  update_origin_ = "https://127.0.0.1:9";
  EXPECT_EQ(tool({"status"}).out, summary);
}

TEST_F(UpdateCommand, RefusedReleasesChangeNothing) {
  ASSERT_TRUE(server_.up());
  auto sha = publish_release("quillvane.tar");
  publish_manifest("0.1.145", server_.url("quillvane.tar"), std::string(64, 'f'));
  auto mismatch = tool({"update"}, program().string());
  EXPECT_EQ(mismatch.status.code, 1);
  EXPECT_EQ(mismatch.err, "error: checksum mismatch for quillvane.tar: manifest " + std::string(64, 'f') +
                              " != downloaded " + sha + "\n");
  expect_unchanged();

  // Extracted, but with no program in it: only a link loop and a link named like it.
  auto loop_sha = server_.publish("loop.tar", make_tar({{"d/up", "->.."}, {"d/quillvane", "->up"}}));
  publish_manifest("0.1.145", server_.url("loop.tar"), loop_sha);
  auto empty = tool({"update"}, program().string());
  EXPECT_EQ(empty.status.code, 1);
  EXPECT_EQ(empty.err, "error: quillvane not found in the downloaded archive\n");
  expect_unchanged();

  publish_manifest("0.1.145", "http://127.0.0.1:1/quillvane.tar", sha);
  auto plain = tool({"update"}, program().string());
  EXPECT_EQ(plain.status.code, 1);
  EXPECT_EQ(plain.err, "error: could not read the update manifest: manifest archive url is not https\n");
  expect_unchanged();

  update_origin_ = "http://127.0.0.1:1";
  auto plain_origin = tool({"update"}, program().string());
  EXPECT_EQ(plain_origin.status.code, 1);
  EXPECT_TRUE(plain_origin.err.starts_with("error: could not read the update manifest: ")) << plain_origin.err;
  expect_unchanged();
}

TEST_F(UpdateCommand, MissingToolsChangeNothing) {
  ASSERT_TRUE(server_.up());
  auto sha = publish_release("quillvane.tar");
  publish_manifest("0.1.145", server_.url("quillvane.tar"), sha);
  const auto tools = root_.path() / "tools";
  fs::create_directories(tools);
  path_ = tools.string();
  auto no_curl = tool({"update"}, program().string());
  EXPECT_EQ(no_curl.status.code, 1) << no_curl.out;
  EXPECT_TRUE(no_curl.err.starts_with("error: could not read the update manifest: failed to run curl: "))
      << no_curl.err;
  expect_unchanged();

  // curl can be found, tar cannot.
  auto curl = proc::find_program("curl");
  ASSERT_TRUE(curl);
  fs::create_symlink(*curl, tools / "curl");
  auto update = tool({"update"}, program().string());
  EXPECT_EQ(update.status.code, 1) << update.out;
  EXPECT_TRUE(update.out.ends_with("Checksum verified.\n")) << update.out;
  EXPECT_TRUE(update.err.starts_with("error: failed to run tar: ")) << update.err;
  expect_unchanged();
}

// Updates while a daemon that `start` (with `start_args`) began runs in
// `mode`; the daemon comes back in that mode, from the installed path.
void UpdateCommand::expect_restart(const std::vector<std::string>& start_args, const std::string& mode) {
  ASSERT_TRUE(server_.up());
  auto sha = publish_release("quillvane.tar");
  publish_manifest("0.1.145", server_.url("quillvane.tar"), sha);
  auto start = tool(start_args, program().string());
  ASSERT_EQ(start.status.code, 0) << start.out << start.err;
  auto old_pid = recorded_pid();
  ASSERT_TRUE(old_pid);

  auto update = tool({"update"}, program().string());
  ASSERT_EQ(update.status.code, 0) << update.out << update.err;
  EXPECT_NE(update.out.find("Checksum verified.\nInstalled quillvane 0.1.145 -> " + program().string() +
                            "\n\nRestarting the daemon (" + mode + " mode) on the new version…\n"
                            "Stopped the running daemon.\n"),
            std::string::npos)
      << update.out;
  EXPECT_NE(update.out.find("Daemon is up.\n"), std::string::npos) << update.out;
  EXPECT_FALSE(fs::equivalent(program(), QV_QUILLVANE_BIN));
  EXPECT_TRUE(fs::equivalent(beside("old"), QV_QUILLVANE_BIN)) << "the previous program is kept";
  EXPECT_FALSE(fs::exists(beside("new")));
  EXPECT_FALSE(fs::exists(beside("update-stage")));
  EXPECT_FALSE(is_process_alive(*old_pid));
  auto new_pid = recorded_pid();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(new_pid, old_pid);
  auto cmdline = core::read_file("/proc/" + std::to_string(*new_pid) + "/cmdline").value_or("");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), program().string()) << "started from the installed path";
  EXPECT_EQ(fs::status(program()).permissions() & fs::perms::all, fs::perms(0755));
  auto status = tool({"status", "--json"}, program().string());
  auto report = json::Json::parse(status.out, nullptr, false);
  EXPECT_EQ(report.value("mode", ""), mode) << status.out;
  EXPECT_EQ(report.value("pid", 0), *new_pid) << status.out;
}

// The processes whose command line holds `text`, this one aside.
std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    auto cmdline = core::read_file(entry.path() / "cmdline").value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(UpdateCommand, ProgressOnATerminalOnly) {
  ASSERT_TRUE(server_.up());
  auto sha = publish_release("quillvane.tar");
  publish_manifest("0.1.145", server_.url("quillvane.tar"), sha);
  const std::string size = download::size_text(fs::file_size(server_.folder() / "quillvane.tar"));
  auto quiet = tool({"update"}, program().string());
  ASSERT_EQ(quiet.status.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "QuillVane update\n  current : 0.1.144\n  latest  : 0.1.145 (beta)\nDownloading " +
                           server_.url("quillvane.tar") + " …\nChecksum verified.\nInstalled quillvane 0.1.145 -> " +
                           program().string() +
                           "\nDaemon was not running — nothing to restart. `quillvane start` when ready.\n");

  // On a console (a pty made by `script`): the size and percentage, on a line of their own.
  fs::remove(program());
  fs::create_hard_link(QV_QUILLVANE_BIN, program());
  auto shown = tool({"-qec", "'" + program().string() + "' update", "/dev/null"}, "script");
  ASSERT_EQ(shown.status.code, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find(" …\r\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\r  " + size + " / " + size + " (100%)\r\nChecksum verified.\r\n"), std::string::npos)
      << shown.out;
}

TEST_F(UpdateCommand, CtrlCLeavesNoStagingFolderAndKeepsThePreviousOld) {
  ASSERT_TRUE(server_.up());
  auto sha = publish_release("quillvane.tar");
  publish_manifest("0.1.145", server_.url("quillvane.tar"), sha);
  server_.hold("quillvane.tar");  // half of it, then nothing
  const auto half = fs::file_size(server_.folder() / "quillvane.tar") / 2;
  core::write_file(beside("old"), "two updates ago");

  proc::CaptureResult update;
  std::thread running([&] { update = tool({"update"}, program().string()); });
  // Ctrl+C once half the archive is in the staging folder; only the tool
  // gets it (curl runs in a process group of its own).
  std::vector<pid_t> tool_pid;
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    tool_pid = processes_with(program().string() + " update");
    return tool_pid.size() == 1 && fs::file_size(beside("update-stage") / "quillvane.tar", ec) == half;
  }));
  ASSERT_EQ(tool_pid.size(), 1u);
  ::kill(tool_pid[0], SIGINT);
  running.join();

  EXPECT_EQ(update.status.code, 1) << update.out;
  EXPECT_EQ(update.err, "error: update interrupted\n");
  EXPECT_TRUE(fs::equivalent(program(), QV_QUILLVANE_BIN));
  EXPECT_EQ(core::read_file(beside("old")).value_or(""), "two updates ago");
  EXPECT_FALSE(fs::exists(beside("update-stage")));
  EXPECT_FALSE(fs::exists(beside("new")));
  EXPECT_TRUE(processes_with(server_.url("quillvane.tar")).empty()) << "no curl left behind";
}

TEST_F(UpdateCommand, RestartsARelayDaemonFromTheInstalledPath) { expect_restart({"start"}, "relay"); }

TEST_F(UpdateCommand, RestartsALocalDaemonInLocalMode) { expect_restart({"start", "--local"}, "local"); }

}  // namespace
}  // namespace qv::service
