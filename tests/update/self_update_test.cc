// Installing a release archive in place of a program: the side files, the
// search of the extracted tree, the swap, and the download from a loopback
// HTTPS release server through the real curl and tar.
#include "update/self_update.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "download/size_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "update/progress_line.h"
#include "update/release_server.h"

namespace qv::update {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using testing::make_tar;
using testing::ReleaseServer;
using namespace std::chrono_literals;

std::string read(const fs::path& path) { return core::read_file(path).value_or("<missing>"); }

TEST(SelfUpdate, SideFilesAndArchiveNames) {
  auto side = side_files("/opt/q v/quillvane");
  EXPECT_EQ(side.stage, fs::path("/opt/q v/quillvane.update-stage"));
  EXPECT_EQ(side.new_file, fs::path("/opt/q v/quillvane.new"));
  EXPECT_EQ(side.old_file, fs::path("/opt/q v/quillvane.old"));

  struct Case {
    const char* url;
    const char* name;
  };
  for (auto c : {Case{"https://h/builds/quillvane-0.1.145.tar.gz", "quillvane-0.1.145.tar.gz"},
                 Case{"https://h/a.tgz?sig=1", "a.tgz?sig=1"}, Case{"https://h/dir/", "quillvane-update-archive"},
                 Case{"no-slash", "no-slash"}}) {
    EXPECT_EQ(archive_file_name(c.url), c.name) << c.url;
  }
  const std::string digest(64, 'a');
  EXPECT_TRUE(checksum_matches(std::string(64, 'A'), digest));
  EXPECT_FALSE(checksum_matches(std::string(63, 'a'), digest));
  EXPECT_FALSE(checksum_matches(std::string(64, 'b'), digest));
}

TEST(SelfUpdate, FindsOnlyARegularProgramFileWithoutFollowingLinks) {
  TempDir dir;
  auto root = dir.path();
  fs::create_directories(root / "quillvane");  // a folder of that name: searched, not taken
  fs::create_directories(root / "a" / "b");
  fs::create_symlink(root, root / "a" / "loop");
  fs::create_symlink("/", root / "a" / "disk");
  fs::create_symlink("/bin/sh", root / "a" / "b" / "quillvane");  // a link of that name is not the program
  EXPECT_EQ(find_executable_in_tree(root), std::nullopt);
  EXPECT_EQ(find_executable_in_tree(root / "missing"), std::nullopt);

  fs::create_directories(root / "quillvane" / "bin");
  std::ofstream(root / "quillvane" / "bin" / "quillvane") << "program";
  EXPECT_EQ(find_executable_in_tree(root), root / "quillvane" / "bin" / "quillvane");
}

TEST(SelfUpdate, SwapKeepsTheOldProgramAndNeverFollowsALeftoverLink) {
  TempDir dir;
  const auto running = dir.path() / "quillvane";
  const auto found = dir.path() / "found";
  const auto victim = dir.path() / "victim";
  std::ofstream(running) << "old program";
  std::ofstream(found) << "new program";
  std::ofstream(victim) << "not to be touched";
  fs::create_symlink(victim, dir.path() / "quillvane.new");  // left behind, pointing elsewhere
  std::ofstream(dir.path() / "quillvane.old") << "two updates ago";

  ASSERT_TRUE(install_new_executable(found, running));
  EXPECT_EQ(read(running), "new program");
  EXPECT_EQ(read(dir.path() / "quillvane.old"), "old program");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "quillvane.new")));
  EXPECT_EQ(read(victim), "not to be touched");
  EXPECT_EQ(fs::status(running).permissions() & fs::perms::all, fs::perms(0755));

  auto failed = install_new_executable(dir.path() / "missing", running);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("staging new binary: ")) << failed.error();
  EXPECT_EQ(read(running), "new program");

  // A swap that fails before the new program is in place keeps the .old it found.
  auto unswapped = install_new_executable(found, dir.path() / "gone" / "quillvane");
  ASSERT_FALSE(unswapped);
  EXPECT_EQ(read(dir.path() / "quillvane.old"), "old program");
  EXPECT_FALSE(fs::exists(dir.path() / "quillvane.old-pending"));
}

class Download : public ::testing::Test {
 protected:
  Download() {
    fs::create_directories(stage());
    std::ofstream(executable()) << "running program";
  }
  fs::path executable() const { return dir_.path() / "quillvane"; }
  fs::path stage() const { return side_files(executable()).stage; }

  std::expected<void, std::string> install(const UpdateManifest& manifest) {
    std::ostringstream out;
    auto result = download_and_install(manifest, stage(), executable(), out);
    output_ = out.str();
    return result;
  }

  ReleaseServer server_;
  ScopedEnv ca_{"CURL_CA_BUNDLE", server_.cert().string()};
  TempDir dir_;
  std::string output_;
};

TEST_F(Download, AVerifiedArchiveReplacesTheProgram) {
  ASSERT_TRUE(server_.up());
  auto sha = server_.publish("r/quillvane-0.1.145.tar", make_tar({{"pkg/quillvane", "new release"}}));
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto installed = install({"0.1.145", server_.url("r/quillvane-0.1.145.tar"), upper});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(output_, "Downloading " + server_.url("r/quillvane-0.1.145.tar") + " …\nChecksum verified.\n");
  EXPECT_EQ(read(executable()), "new release");
  EXPECT_EQ(read(dir_.path() / "quillvane.old"), "running program");
}

TEST_F(Download, BadArchivesChangeNothing) {
  ASSERT_TRUE(server_.up());
  auto good = make_tar({{"quillvane", "new release"}});
  auto sha = server_.publish("good.tar", good);
  auto empty_sha = server_.publish("empty.tar", make_tar({{"README", "no program"}}));
  // Links inside the archive: a loop and a link named like the program, neither taken.
  auto loop_sha = server_.publish("loop.tar", make_tar({{"d/up", "->.."}, {"d/quillvane", "->up"}}));
  auto outward_sha = server_.publish("outward.tar", make_tar({{"d/quillvane", "->/bin/sh"}}));
  server_.redirect("to-http.tar", "http://127.0.0.1:1/good.tar");
  struct Case {
    UpdateManifest manifest;
    std::string error;
  };
  const Case cases[] = {
      {{"0.1.145", server_.url("good.tar"), std::string(64, '0')},
       "checksum mismatch for good.tar: manifest " + std::string(64, '0') + " != downloaded " + sha},
      {{"0.1.145", "http://127.0.0.1:1/good.tar", sha}, "manifest archive url is not https"},
      {{"0.1.145", server_.url("missing.tar"), sha},
       "download failed: HTTP 404 from " + server_.url("missing.tar") + " (curl exit 22)"},
      {{"0.1.145", server_.url("to-http.tar"), sha},
       "download failed: redirect to http://127.0.0.1:1/good.tar refused: not https (curl exit 1)"},
      {{"0.1.145", server_.url("empty.tar"), empty_sha}, "quillvane not found in the downloaded archive"},
      {{"0.1.145", server_.url("loop.tar"), loop_sha}, "quillvane not found in the downloaded archive"},
      {{"0.1.145", server_.url("outward.tar"), outward_sha}, "archive entry links outside it: ./d/quillvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest.archive_url);
    fs::remove_all(stage());
    fs::create_directories(stage());
    auto result = install(c.manifest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(read(executable()), "running program");
    EXPECT_FALSE(fs::exists(dir_.path() / "quillvane.new"));
    EXPECT_FALSE(fs::exists(dir_.path() / "quillvane.old"));
  }
}

TEST_F(Download, TheManifestIsHttpsAllTheWayAndTimeLimited) {
  ASSERT_TRUE(server_.up());
  server_.redirect("to-http.json", "http://127.0.0.1:1/m.json");
  EXPECT_EQ(fetch_update_manifest(server_.url("to-http.json"), 15s).error(),
            "download failed: redirect to http://127.0.0.1:1/m.json refused: not https (curl exit 1)");
  server_.publish("slow.json", std::string(100, ' '));
  server_.hold("slow.json");
  EXPECT_EQ(fetch_update_manifest(server_.url("slow.json"), 1s).error(),
            "download failed: timed out after 1 s (curl exit 28)");
}

TEST_F(Download, AnInterruptedDownloadChangesNothing) {
  ASSERT_TRUE(server_.up());
  const std::string archive = make_tar({{"quillvane", std::string(200000, 'n')}});
  auto sha = server_.publish("held.tar", archive);
  server_.hold("held.tar");
  std::ofstream(dir_.path() / "quillvane.old") << "two updates ago";
  download::Cancel cancel;
  // Ctrl+C as it arrives: once half the archive is on disk.
  std::thread interrupt([&] {
    std::error_code ec;
    while (fs::file_size(stage() / "held.tar", ec) < archive.size() / 2 || ec) std::this_thread::yield();
    cancel.request();
  });
  std::ostringstream out;
  auto result = download_and_install({"0.1.145", server_.url("held.tar"), sha}, stage(), executable(), out,
                                     {.show_progress = true, .cancel = &cancel});
  interrupt.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "update interrupted");
  EXPECT_EQ(read(executable()), "running program");
  EXPECT_EQ(read(dir_.path() / "quillvane.old"), "two updates ago");
  EXPECT_FALSE(fs::exists(stage() / "held.tar"));
  // The progress line was drawn, and ended before anything else was said.
  EXPECT_NE(out.str().find(" / " + download::size_text(archive.size()) + " (50%)"), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with("\n")) << out.str();
}

// Ctrl+C after the download, while the new program is put in place: up to
// the moment the new program takes the running path nothing changes (the
// .old of the previous update included); from then on the swap is finished.
TEST_F(Download, AnInterruptionDuringTheSwapLeavesOneWholeProgram) {
  ASSERT_TRUE(server_.up());
  auto sha = server_.publish("r.tar", make_tar({{"quillvane", "new release"}}));
  struct Case {
    SwapStep at;
    bool swapped;
  };
  for (const Case c : {Case{SwapStep::starting, false}, Case{SwapStep::staged, false},
                       Case{SwapStep::set_aside, false}, Case{SwapStep::activated, true}}) {
    SCOPED_TRACE(static_cast<int>(c.at));
    std::ofstream(executable()) << "running program";
    std::ofstream(dir_.path() / "quillvane.old") << "two updates ago";
    fs::remove_all(stage());
    fs::create_directories(stage());
    download::Cancel cancel;
    std::ostringstream out;
    auto result = download_and_install({"0.1.145", server_.url("r.tar"), sha}, stage(), executable(), out,
                                       {.cancel = &cancel, .at_swap_step = [&](SwapStep step) {
                                          if (step == c.at) cancel.request();
                                        }});
    EXPECT_EQ(result.has_value(), c.swapped) << (result ? "" : result.error());
    if (!result) {
      EXPECT_EQ(result.error(), "update interrupted");
    }
    EXPECT_EQ(read(executable()), c.swapped ? "new release" : "running program");
    EXPECT_EQ(read(dir_.path() / "quillvane.old"), c.swapped ? "running program" : "two updates ago");
    EXPECT_FALSE(fs::exists(dir_.path() / "quillvane.new"));
    EXPECT_FALSE(fs::exists(dir_.path() / "quillvane.old-pending"));
  }
}

TEST(ProgressText, SizeAndPercentage) {
  EXPECT_EQ(progress_text(0, 1000), "  0 bytes / 1000 bytes (0%)");
  EXPECT_EQ(progress_text(1536, std::uint64_t{3} << 20), "  1.5 KiB / 3 MiB (0%)");
  EXPECT_EQ(progress_text(std::uint64_t{3} << 19, std::uint64_t{3} << 20), "  1.5 MiB / 3 MiB (50%)");
  EXPECT_EQ(progress_text(std::uint64_t{3} << 20, std::uint64_t{3} << 20), "  3 MiB / 3 MiB (100%)");
  EXPECT_EQ(progress_text(2048, std::nullopt), "  2 KiB");

  std::ostringstream out;
  ProgressLine line(out);
  line.finish();  // nothing drawn: nothing to end
  line.update(std::uint64_t{1} << 20, std::uint64_t{10} << 20);
  line.update(std::uint64_t{1} << 20, std::uint64_t{10} << 20);  // the same text is not drawn again
  line.update(std::uint64_t{10} << 20, std::uint64_t{10} << 20);
  line.finish();
  EXPECT_EQ(out.str(), "\r  1 MiB / 10 MiB (10%)\r  10 MiB / 10 MiB (100%)\n");
}

TEST_F(Download, MissingToolsAreNamed) {
  ASSERT_TRUE(server_.up());
  auto sha = server_.publish("good.tar", make_tar({{"quillvane", "new release"}}));
  TempDir bin;
  ScopedEnv path("PATH", bin.path().string());
  auto no_curl = install({"0.1.145", server_.url("good.tar"), sha});
  ASSERT_FALSE(no_curl);
  EXPECT_TRUE(no_curl.error().starts_with("failed to run curl: ")) << no_curl.error();

  // curl but no tar.
  fs::create_symlink("/usr/bin/curl", bin.path() / "curl");
  auto no_tar = install({"0.1.145", server_.url("good.tar"), sha});
  ASSERT_FALSE(no_tar);
  EXPECT_TRUE(no_tar.error().starts_with("failed to run tar: ")) << no_tar.error();
  EXPECT_EQ(read(executable()), "running program");
}

}  // namespace
}  // namespace qv::update
