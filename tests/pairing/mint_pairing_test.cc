// `quillvane mint-pairing`, run as a child process of the built program.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <regex>
#include <thread>

#include "core/fd.h"
#include "proc/capture.h"
#include "store_fixture.h"

namespace qv::pairing {
namespace {

namespace fs = std::filesystem;

using testing::mode_of;
using testing::read_text;
using testing::StoreTest;
using testing::write_text;

class MintPairing : public StoreTest {
 protected:
  // `prefix`: a program the command is run through (a shell setting limits).
  proc::CaptureResult run(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    proc::Command cmd;
    cmd.argv = std::move(prefix);
    cmd.argv.insert(cmd.argv.end(), {QV_QUILLVANE_BIN, "mint-pairing"});
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = dir().string();
    cmd.env = proc::Environment::current();
    cmd.env->set("HOME", dir().string());
    cmd.env->unset("USERPROFILE");
    cmd.env->set("QUILLVANE_LOG", "trace");  // the command logs nothing even so
    auto result = proc::run_capture(std::move(cmd), {}, std::chrono::minutes(1));
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : proc::CaptureResult{};
  }

  static std::string credential_of(const proc::CaptureResult& r) {
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    return r.out.substr(0, r.out.size() - 1);
  }

  // The row as the file must hold it, byte for byte.
  static std::string row_text(const PairedDevice& d) {
    return "    {\n      \"device_id\": \"" + d.device_id + "\",\n      \"device_name\": \"" + d.device_name +
           "\",\n      \"profile_type\": \"relay\",\n      \"credential_salt\": \"" + d.credential_salt +
           "\",\n      \"credential_hash\": \"" + d.credential_hash + "\",\n      \"created_at\": \"" + d.created_at +
           "\",\n      \"last_seen_at\": \"" + d.last_seen_at +
           "\",\n      \"revoked\": false,\n      \"e2ee\": false,\n      \"e2ee_enabled_at\": null\n    }";
  }
};

TEST_F(MintPairing, MintsIntoANewStoreAndAppendsOnTheNextRun) {
  const fs::path path = dir() / "new" / "folder" / "pairings.json";
  const std::string first = credential_of(run({"--path", path.string()}));
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9_-]{43}"))) << first;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  auto store = open_pairing_store_at(path);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_EQ(store->devices.size(), 1u);
  const PairedDevice one = store->devices[0];
  EXPECT_EQ(one.device_name, "smoke");
  EXPECT_EQ(one.profile_type, ProfileType::Relay);
  EXPECT_EQ(one.created_at, one.last_seen_at);
  const std::string first_text = read_text(path);
  EXPECT_EQ(first_text, "{\n  \"version\": 1,\n  \"devices\": [\n" + row_text(one) + "\n  ]\n}");

  auto salt = core::base64url_decode(one.credential_salt);
  ASSERT_TRUE(salt);
  ASSERT_EQ(salt->size(), 16u);
  core::Bytes input = *salt;
  input.insert(input.end(), first.begin(), first.end());
  EXPECT_EQ(one.credential_hash, core::base64url_encode(core::sha256(input)));
  EXPECT_EQ(find_device_by_credential(*store, first), &store->devices[0]);

  const std::string second = credential_of(run({"--path", path.string(), "--device-name", "Pixel 8"}));
  EXPECT_NE(second, first);
  store = open_pairing_store_at(path);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->devices.size(), 2u);
  EXPECT_EQ(store->devices[0], one);
  EXPECT_EQ(store->devices[1].device_name, "Pixel 8");
  EXPECT_NE(store->devices[1].device_id, one.device_id);
  EXPECT_EQ(read_text(path), "{\n  \"version\": 1,\n  \"devices\": [\n" + row_text(one) + ",\n" +
                                 row_text(store->devices[1]) + "\n  ]\n}");
  EXPECT_EQ(find_device_by_credential(*store, second), &store->devices[1]);
}

TEST_F(MintPairing, AFileThatIsNotAStoreIsLeftAlone) {
  const fs::path path = store_path();
  write_text(path, "{\"version\":1,\"devices\":[{\"device_id\":\"x\"}]}");
  auto r = run({"--path", path.string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: failed to load pairing store at " + path.string() + ": pairing store parse error at " +
                       path.string() + ": missing field `device_name` at line 1 column 41\n");
  EXPECT_EQ(read_text(path), "{\"version\":1,\"devices\":[{\"device_id\":\"x\"}]}");
}

TEST_F(MintPairing, APathThatCannotBeInspectedIsLeftAlone) {
  const fs::path path = dir() / "loop.json";
  fs::create_symlink(path, path);
  auto r = run({"--path", path.string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: failed to load pairing store at " + path.string() + ": pairing store io error at " +
                       path.string() + ": Too many levels of symbolic links\n");
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(MintPairing, AFailedSaveIsReported) {
  const fs::path path = store_path();
  const std::string kept = credential_of(run({"--path", path.string()}));
  const std::string before = read_text(path);
  // No room for a single byte more, as on a full disk.
  auto r = run({"--path", path.string(), "--device-name", "lost"},
               {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "sh"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: failed to mint credential: pairing store io error at " +
                                                 path.string() + "\\.[0-9]+\\.[0-9]+\\.tmp: File too large\n")))
      << r.err;
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(read_text(path), before);
  auto store = open_pairing_store_at(path);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->devices.size(), 1u);
  EXPECT_NE(find_device_by_credential(*store, kept), nullptr);
}

// A daemon holding the folder keeps its own copy of the store and would
// write over the new device at its next save: the mint is refused and the
// file left as it is. Its lock is the one `quillvane run` takes.
TEST_F(MintPairing, RefusedWhileADaemonHoldsTheFolder) {
  const fs::path path = store_path();
  credential_of(run({"--path", path.string()}));
  const std::string before = read_text(path);
  core::UniqueFd daemon(::open((dir() / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(daemon.valid());
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(daemon.get(), F_OFD_SETLK, &lock), 0);
  ASSERT_TRUE(core::write_all(daemon.get(), "4242\n"));

  auto r = run({"--path", path.string()});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: a QuillVane daemon is running with this data directory (pid 4242) and would drop the "
                   "new device; run `quillvane stop`, mint, then start it again\n");
  EXPECT_EQ(read_text(path), before);

  daemon.reset();
  credential_of(run({"--path", path.string()}));
}

// Mints started together on one store each add their device: none fails,
// none is lost, none writes into another's temporary file.
TEST_F(MintPairing, ConcurrentMintsAllLand) {
  const fs::path path = store_path();
  std::vector<std::string> credentials;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> mints;
    std::vector<proc::CaptureResult> results(12);
    for (std::size_t i = 0; i < results.size(); ++i) {
      mints.emplace_back([&, i] { results[i] = run({"--path", path.string()}); });
    }
    for (auto& t : mints) t.join();
    for (const auto& r : results) credentials.push_back(credential_of(r));
  }
  auto store = open_pairing_store_at(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->devices.size(), 60u);
  for (const std::string& credential : credentials) {
    EXPECT_NE(find_device_by_credential(*store, credential), nullptr) << credential;
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::pairing
