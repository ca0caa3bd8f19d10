#include "cli/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <regex>

#include "cli/config_dir.h"
#include "core/log_capture.h"
#include "support/as_another_user.h"
#include "support/scoped_env.h"
#include "temp_dir.h"

namespace qv::cli {
namespace {

using test_support::ScopedEnv;
using testing::read_all;
using testing::TempDir;

class IdentityTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home_.path() / ".quillvane"; }
  std::filesystem::path file() const { return dir() / "daemon_identity.json"; }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv profile_env_{"USERPROFILE", nullptr};
  ScopedEnv daemon_id_env_{"QUILLVANE_DAEMON_ID", nullptr};
};

TEST_F(IdentityTest, ConfigDirPrefersUserProfileEvenWhenEmpty) {
  EXPECT_EQ(config_dir(), home_.path() / ".quillvane");
  profile_env_.set("/profile");
  EXPECT_EQ(config_dir(), std::filesystem::path("/profile/.quillvane"));
  profile_env_.set("");
  EXPECT_EQ(config_dir(), std::filesystem::path(".quillvane"));
  profile_env_.set(nullptr);
  home_env_.set(nullptr);
  EXPECT_FALSE(config_dir().has_value());
}

TEST_F(IdentityTest, FirstRunMintsThenLoads) {
  auto minted = load_or_create_identity(std::nullopt, std::nullopt);
  ASSERT_TRUE(minted.has_value()) << minted.error().message();
  EXPECT_EQ(minted->source, IdentitySource::Minted);
  EXPECT_TRUE(std::regex_match(minted->daemon_id,
                               std::regex("qv-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << minted->daemon_id;

  const std::string text = read_all(file());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\\{\n  \"schema_version\": 1,\n  \"daemon_id\": \"(qv-[0-9a-f]{32})\",\n"
                 "  \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d*[1-9])?Z\"\n\\}")))
      << text;
  EXPECT_EQ(m[1], minted->daemon_id);
  EXPECT_TRUE(std::none_of(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".tmp"; }));
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = load_or_create_identity(std::nullopt, "   ");  // a blank env value falls through
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->source, IdentitySource::Loaded);
  EXPECT_EQ(loaded->daemon_id, minted->daemon_id);
}

TEST_F(IdentityTest, OverridesAreTrimmedAndLeaveTheFileAlone) {
  auto flag = load_or_create_identity("  my-id \t", "env-id");
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(flag->daemon_id, "my-id");
  EXPECT_EQ(flag->source, IdentitySource::FlagOverride);

  auto env = load_or_create_identity(std::nullopt, "\u3000env-id ");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->daemon_id, "env-id");
  EXPECT_EQ(env->source, IdentitySource::EnvOverride);
  EXPECT_FALSE(std::filesystem::exists(dir()));

  auto blank = load_or_create_identity("   ", "env-id");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(),
            "--daemon-id was empty; supply a non-blank daemon id or omit it");
}

TEST_F(IdentityTest, NoDataDirectoryFailsEvenWithAnOverride) {
  home_env_.set(nullptr);
  auto result = load_or_create_identity("id", std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "could not resolve a config directory");
}

TEST_F(IdentityTest, UnusableFilesAreReportedNeverReplaced) {
  struct Case {
    std::string_view content;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"schema_version":1,"daemon_id":"","created_at":"x"})", "daemon_id is empty"},
           {R"({"schema_version":1,"daemon_id":"  ","created_at":"x"})", "daemon_id is empty"},
           {R"({"schema_version":1,"daemon_id":"a"})", "missing field `created_at`"},
           {"not json", "expected"},
           {R"({"schema_version":1,"daemon_id":"a","daemon_id":"b","created_at":"x"})",
            "duplicate field `daemon_id`"}}) {
    home_.write(".quillvane/daemon_identity.json", c.content);
    auto result = load_or_create_identity(std::nullopt, std::nullopt);
    ASSERT_FALSE(result.has_value()) << c.content;
    EXPECT_EQ(result.error().kind, IdentityError::Kind::Parse);
    const std::string message = result.error().message();
    EXPECT_TRUE(message.starts_with("daemon identity parse error at " + file().string() + " (" +
                                    c.reason))
        << message;
    EXPECT_TRUE(message.ends_with(
        "); refusing to regenerate (delete the file to reset this daemon's routing id and "
        "re-pair)"));
    EXPECT_EQ(read_all(file()), c.content);
  }
}

TEST_F(IdentityTest, LoadsExtraKeysAndKeepsSpacesInTheFile) {
  const std::string content =
      R"({"schema_version":7,"daemon_id":"  qv-abc  ","created_at":"then","extra":true})";
  home_.write(".quillvane/daemon_identity.json", content);
  auto result = load_or_create_identity(std::nullopt, std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->daemon_id, "qv-abc");
  EXPECT_EQ(read_all(file()), content);
}

TEST_F(IdentityTest, UnqueryableFileIsAnIoErrorNotAMint) {
  std::filesystem::create_directories(dir());
  // Only the data directory's own permissions stand in the way.
  std::filesystem::permissions(home_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                 std::filesystem::perms::group_exec);
  std::filesystem::permissions(dir(), std::filesystem::perms::none);
  std::expected<ResolvedIdentity, IdentityError> result;
  {
    test_support::AsAnotherUser user;
    ASSERT_TRUE(user.binding());
    result = load_or_create_identity(std::nullopt, std::nullopt);
  }
  std::filesystem::permissions(dir(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IdentityError::Kind::Io);
  EXPECT_EQ(result.error().path, file());
  EXPECT_EQ(result.error().message(), "daemon identity io error at " + file().string() + ": Permission denied");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(IdentityTest, SymlinkLoopIsAnIoErrorNotAMint) {
  std::filesystem::create_directories(dir());
  std::filesystem::create_symlink("daemon_identity.json", file());  // points at itself
  auto result = load_or_create_identity(std::nullopt, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IdentityError::Kind::Io);
  EXPECT_EQ(result.error().path, file());
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

TEST_F(IdentityTest, UnreadableFileIsAnIoError) {
  std::filesystem::create_directories(file());  // a directory where the file should be
  auto result = load_or_create_identity(std::nullopt, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IdentityError::Kind::Io);
  EXPECT_TRUE(result.error().message().starts_with("daemon identity io error at " +
                                                   file().string() + ": "));
}

TEST_F(IdentityTest, BlockedDataDirectoryNamesTheDirectory) {
  home_.write(".quillvane", "a plain file in the way");
  auto result = load_or_create_identity(std::nullopt, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IdentityError::Kind::Io);
  EXPECT_EQ(result.error().path, dir());
}

TEST_F(IdentityTest, ResolveLogsTheSource) {
  core::log::LogCapture capture;
  auto minted = resolve_daemon_identity(std::nullopt);
  ASSERT_TRUE(minted.has_value());
  EXPECT_TRUE(capture.contains(
      "minted a stable random routing identity (persisted to daemon_identity.json)"));
  EXPECT_TRUE(capture.contains(*minted));
  capture.clear();
  EXPECT_EQ(resolve_daemon_identity(std::nullopt), minted);
  EXPECT_TRUE(capture.contains("loaded persisted routing identity"));
  capture.clear();
  daemon_id_env_.set(" env ");
  EXPECT_EQ(resolve_daemon_identity(std::nullopt), "env");
  EXPECT_TRUE(capture.contains("using an explicit daemon_id override"));
  capture.clear();
  EXPECT_FALSE(resolve_daemon_identity(" ").has_value());
  EXPECT_TRUE(capture.contains("could not resolve daemon routing identity"));
}

}  // namespace
}  // namespace qv::cli
