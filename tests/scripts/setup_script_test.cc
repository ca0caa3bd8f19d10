// scripts/setup.sh on a machine where packages are missing, run with stand-ins
// for the system tools it uses (id, dpkg-query, sudo, apt-get) on a PATH of
// their own: who installs the packages, or what the user is told instead.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.h"
#include "proc/capture.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void write_tool(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// The real programs the script needs besides the stand-ins.
void link_real(const fs::path& bin, const std::string& name) {
  for (const char* folder : {"/usr/bin", "/bin"}) {
    const fs::path real = fs::path(folder) / name;
    if (fs::exists(real)) {
      fs::create_symlink(real, bin / name);
      return;
    }
  }
  FAIL() << "no " << name << " on this machine";
}

TEST(SetupScript, PackagesGoThroughSudoOrRootAndWithoutEitherTheUserIsToldWhatToRun) {
  struct Row {
    const char* name;
    int uid;
    bool has_sudo;
    // What ran, one line per call; empty when nothing may run.
    const char* calls;
    bool succeeds;
  };
  const Row rows[] = {
      {"a user with sudo", 1000, true, "sudo apt-get update -qq\nsudo apt-get install -y -qq ", true},
      {"root", 0, false, "apt-get update -qq\napt-get install -y -qq ", true},
      {"a user without sudo", 1000, false, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path calls = dir.path() / "calls";
    fs::create_directory(bin);
    for (const char* tool : {"bash", "dirname", "grep", "cmp", "cp"}) link_real(bin, tool);
    write_tool(bin / "id", "echo " + std::to_string(row.uid));
    write_tool(bin / "dpkg-query", "exit 1");  // nothing is installed
    write_tool(bin / "apt-get", "echo \"apt-get $*\" >>'" + calls.string() + "'");
    if (row.has_sudo) write_tool(bin / "sudo", "echo \"sudo $*\" >>'" + calls.string() + "'");

    proc::Command setup;
    setup.argv = {(bin / "bash").string(), std::string(QV_SOURCE_DIR) + "/scripts/setup.sh"};
    setup.env = proc::Environment();
    setup.env->set("PATH", bin.string());
    setup.env->set("HOME", dir.path().string());
    auto ran = proc::run_capture(setup, {}, std::chrono::seconds(60));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status.success(), row.succeeds) << ran->out << ran->err;
    const std::string called = core::read_file(calls).value_or("");
    if (row.succeeds) {
      EXPECT_TRUE(called.starts_with(row.calls)) << called;
      EXPECT_NE(called.find("cmake"), std::string::npos) << called;
      continue;
    }
    EXPECT_EQ(called, "");
    // One line: what to run as root, with every missing package.
    EXPECT_EQ(ran->out, "");
    ASSERT_TRUE(ran->err.ends_with("\n")) << ran->err;
    EXPECT_EQ(ran->err.find('\n'), ran->err.size() - 1) << ran->err;
    EXPECT_NE(ran->err.find("as root, run: apt-get update && apt-get install -y build-essential cmake "),
              std::string::npos)
        << ran->err;
    EXPECT_NE(ran->err.find("libarchive-dev"), std::string::npos) << ran->err;
  }
}

}  // namespace
}  // namespace qv
