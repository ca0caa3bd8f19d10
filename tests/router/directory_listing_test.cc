// Folder listings over real folders: links, hidden names, names that are not
// UTF-8, "~" expansion and the order.
#include "router/directory_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/as_another_user.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::router {
namespace {

namespace fs = std::filesystem;
using protocol::DirEntryKind;
using test_support::ScopedEnv;
using test_support::TempDir;

std::string describe(const protocol::to_client::DirListing& listing) {
  std::string out;
  for (const auto& e : listing.entries) out += e.name + (e.kind == DirEntryKind::Dir ? "/" : "") + ",";
  return out;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(DirectoryListing, FoldersFirstThenBytesWithLinksFollowed) {
  TempDir dir;
  const fs::path& root = dir.path();
  fs::create_directories(root / "src");
  fs::create_directories(root / ".git");
  fs::create_directories(root / "B");
  touch(root / "Zeta.txt");
  touch(root / "alpha.txt");
  touch(root / "alpha.txt.bak");
  touch(root / ".hidden");
  touch(root / "\xC3\xA9t\xC3\xA9");
  fs::create_directory_symlink(root / "src", root / "to-src");
  fs::create_symlink(root / "alpha.txt", root / "to-file");
  fs::create_symlink(root / "missing", root / "dangling");
  fs::create_symlink(root / "loop-a", root / "loop-b");
  fs::create_symlink(root / "loop-b", root / "loop-a");
  ::mkfifo((root / "fifo").c_str(), 0600);

  auto listing = read_directory_listing(root.string());
  EXPECT_EQ(listing.path, root.string());
  EXPECT_EQ(describe(listing), "B/,src/,to-src/,Zeta.txt,alpha.txt,alpha.txt.bak,fifo,to-file,\xC3\xA9t\xC3\xA9,");
}

TEST(DirectoryListing, NamesThatAreNotUtf8GetReplacementCharacters) {
  TempDir dir;
  touch(dir.path() / "bad\xFFname");
  fs::create_directory(dir.path() / "sub\xFE");
  auto listing = read_directory_listing(dir.path().string());
  EXPECT_EQ(describe(listing), "sub\xEF\xBF\xBD/,bad\xEF\xBF\xBDname,");

  auto inside = read_directory_listing((dir.path() / "sub\xFE").string());
  EXPECT_EQ(inside.path, (dir.path() / "sub\xEF\xBF\xBD").string());
}

TEST(DirectoryListing, UnreadableFoldersListNothing) {
  TempDir dir;
  touch(dir.path() / "file");
  // A NUL would otherwise cut the path back to the folder itself.
  const std::string with_nul = dir.path().string() + std::string("\0/elsewhere", 11);
  for (const std::string& path :
       {(dir.path() / "file").string(), (dir.path() / "absent").string(), std::string(), with_nul}) {
    auto listing = read_directory_listing(path);
    EXPECT_EQ(listing.path, path);
    EXPECT_TRUE(listing.entries.empty()) << path;
  }
}

TEST(DirectoryListing, FolderWithoutReadRightsListsNothing) {
  TempDir dir;
  // Only each folder's own rights decide: anyone may enter the one above.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const char* name : {"open", "closed"}) {
    fs::create_directory(dir.path() / name);
    touch(dir.path() / name / "inside");
  }
  ::chmod((dir.path() / "open").c_str(), 0755);
  ::chmod((dir.path() / "closed").c_str(), 0);
  std::string open;
  std::string closed;
  {
    test_support::AsAnotherUser user;  // binds root too, as CI runs
    ASSERT_TRUE(user.binding());
    open = describe(read_directory_listing((dir.path() / "open").string()));
    closed = describe(read_directory_listing((dir.path() / "closed").string()));
  }
  ::chmod((dir.path() / "closed").c_str(), 0700);
  EXPECT_EQ(open, "inside,");
  EXPECT_EQ(closed, "");
}

TEST(DirectoryListing, HomeExpansion) {
  TempDir home;
  fs::create_directories(home.path() / "projects" / "app" / "src");
  ScopedEnv profile("USERPROFILE", nullptr);
  ScopedEnv home_env("HOME", home.path().string());
  const std::string h = home.path().string();
  struct Case {
    std::string path;
    std::string resolved;
  };
  const Case cases[] = {
      {"~", h},
      {"~/", h},
      {"~/projects/app", h + "/projects/app"},
      {"~projects", h + "/projects"},
      {"~//etc", "/etc"},
      {"/x/~", "/x/~"},
      {"", ""},
      {"rel/~", "rel/~"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_listing_folder(c.path), c.resolved) << c.path;
  EXPECT_EQ(describe(read_directory_listing("~/projects/app")), "src/,");

  {
    ScopedEnv trailing("HOME", h + "/");
    EXPECT_EQ(resolve_listing_folder("~/projects"), h + "/projects");
  }
  {
    ScopedEnv profile_set("USERPROFILE", (home.path() / "projects").string());
    EXPECT_EQ(resolve_listing_folder("~"), h + "/projects");
  }
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(resolve_listing_folder("~/x"), "~/x");
  auto listing = read_directory_listing("~/x");
  EXPECT_EQ(listing.path, "~/x");
  EXPECT_TRUE(listing.entries.empty());
}

TEST(DirectoryListing, ManyThousandsAreAllListed) {
  TempDir dir;
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) touch(dir.path() / std::string("f").append(std::to_string(i)));
  fs::create_directory(dir.path() / "zz");
  auto listing = read_directory_listing(dir.path().string());
  ASSERT_EQ(listing.entries.size(), static_cast<std::size_t>(kFiles + 1));
  EXPECT_EQ(listing.entries.front().name, "zz");
  EXPECT_EQ(listing.entries[1].name, "f0");
  EXPECT_EQ(listing.entries[2].name, "f1");
  EXPECT_EQ(listing.entries[3].name, "f10");
}

}  // namespace
}  // namespace qv::router
