#include "preferences/preferences_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::preferences {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PreferencesFile, PathIsInTheDataDirElseTheCurrentFolder) {
  EXPECT_EQ(preferences_path(fs::path("/d/.quillvane")), fs::path("/d/.quillvane/preferences.json"));
  EXPECT_EQ(preferences_path(std::nullopt), fs::path("preferences.json"));
}

TEST(PreferencesFile, MissingFileReadsAsEmptyObject) {
  TempDir dir;
  EXPECT_EQ(read_preferences(dir.path()), Json::object());
  EXPECT_EQ(read_preferences(dir.path() / "absent"), Json::object());
}

TEST(PreferencesFile, UnreadableContentReadsAsEmptyObject) {
  const char* contents[] = {
      "",
      "not json",
      "{\"a\":1} trailing",
      "{\"a\":1,}",
      "\xEF\xBB\xBF{\"a\":1}",  // a byte-order mark
      "{\"a\":\"\xC3\x28\"}",   // invalid UTF-8
  };
  for (const char* text : contents) {
    TempDir dir;
    spit(dir.path() / "preferences.json", text);
    EXPECT_EQ(read_preferences(dir.path()), Json::object()) << text;
  }
}

TEST(PreferencesFile, FolderInPlaceOfTheFileReadsAsEmptyObject) {
  TempDir dir;
  fs::create_directory(dir.path() / "preferences.json");
  EXPECT_EQ(read_preferences(dir.path()), Json::object());
}

TEST(PreferencesFile, ValidDocumentsComeBackAsParsed) {
  TempDir dir;
  spit(dir.path() / "preferences.json", "  {\"z\": 1, \"a\": [true, null]}\n\n");
  Json doc = read_preferences(dir.path());
  EXPECT_EQ(doc.dump(), R"({"z":1,"a":[true,null]})");

  spit(dir.path() / "preferences.json", "[1,2]");
  EXPECT_EQ(read_preferences(dir.path()), Json::parse("[1,2]"));
}

TEST(PreferencesFile, WritesPrettyTextPrivatelyAndAtomically) {
  TempDir dir;
  const fs::path data_dir = dir.path() / "nested" / ".quillvane";
  Json doc = Json::parse(R"({"b":{"x":[1,"é"],"e":{},"l":[]},"a":null})");
  write_preferences(data_dir, doc);

  EXPECT_EQ(slurp(data_dir / "preferences.json"),
            "{\n"
            "  \"b\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      \"é\"\n"
            "    ],\n"
            "    \"e\": {},\n"
            "    \"l\": []\n"
            "  },\n"
            "  \"a\": null\n"
            "}");
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "preferences.json"), 0600u);
  EXPECT_EQ(read_preferences(data_dir), doc);

  // Rewrites leave no temporary behind.
  write_preferences(data_dir, Json::object());
  EXPECT_EQ(read_preferences(data_dir), Json::object());
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir)) ++files;
  EXPECT_EQ(files, 1);
}

// A write that cannot happen is dropped quietly and changes nothing on disk,
// not even a temporary left beside the document.
TEST(PreferencesFile, WriteFailureIsIgnoredAndLeavesNothingBehind) {
  TempDir dir;
  const std::string blocker_text = "a file where the data directory should be";
  spit(dir.path() / "blocker", blocker_text);
  write_preferences(dir.path() / "blocker", Json::parse(R"({"k":1})"));
  EXPECT_EQ(slurp(dir.path() / "blocker"), blocker_text);

  // A folder where the document should be: the temporary is written, the rename fails.
  const fs::path data_dir = dir.path() / "data";
  fs::create_directories(data_dir / "preferences.json" / "inside");
  write_preferences(data_dir, Json::parse(R"({"k":1})"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"preferences.json"});
  EXPECT_TRUE(fs::is_directory(data_dir / "preferences.json" / "inside"));
}

// Without a data directory the document lives in the current folder.
TEST(PreferencesFile, NoDataDirUsesTheCurrentFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  write_preferences(std::nullopt, Json::parse(R"({"k":1})"));
  Json read_back = read_preferences(std::nullopt);
  fs::current_path(before);
  EXPECT_EQ(read_back, Json::parse(R"({"k":1})"));
  EXPECT_TRUE(fs::exists(dir.path() / "preferences.json"));
}

}  // namespace
}  // namespace qv::preferences
