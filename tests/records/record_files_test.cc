#include "records/record_files.h"

#include <gtest/gtest.h>

#include "records/file_names.h"
#include "support/scoped_env.h"
#include "test_util.h"

namespace qv::records {
namespace {

using test::golden;
using test::parse_or_die;

TEST(FileNames, StorableIds) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc-DEF_123.x", true}, {"...", true}, {"0", true},        {"", false},      {"a b", false},
      {"a/b", false},          {"a\\b", false}, {"a:b", false},   {"é", false},     {"a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_storable_id(c.id), c.ok) << c.id;
    EXPECT_EQ(session_meta_path("/d", c.id).has_value(), c.ok) << c.id;
    EXPECT_EQ(session_log_path("/d", c.id).has_value(), c.ok) << c.id;
  }
  EXPECT_EQ(*session_meta_path("/d", "s1"), "/d/meta-s1.json");
  EXPECT_EQ(*session_log_path("/d", "s1"), "/d/log-s1.jsonl");
}

TEST(FileNames, MetadataFileNames) {
  EXPECT_EQ(meta_file_id("meta-s1.json"), "s1");
  EXPECT_EQ(meta_file_id("meta-....json"), "...");
  for (const char* name : {"meta-s1.json.tmp", "log-s1.jsonl", "Meta-s1.json", "meta-s1.JSON", "meta-.json",
                           "meta-a b.json", "meta-", "x.json"}) {
    EXPECT_FALSE(meta_file_id(name).has_value()) << name;
  }
}

TEST(FileNames, SessionsDirResolution) {
  test_support::ScopedEnv sessions_dir("QUILLVANE_DM_SESSIONS_DIR", nullptr);
  EXPECT_EQ(resolve_sessions_dir(std::filesystem::path("/home/u/.quillvane")), "/home/u/.quillvane/sessions");
  EXPECT_EQ(resolve_sessions_dir(std::nullopt), "./sessions");
  sessions_dir.set("/srv/s");
  EXPECT_EQ(resolve_sessions_dir(std::filesystem::path("/home/u/.quillvane")), "/srv/s");
  sessions_dir.set("");
  EXPECT_EQ(resolve_sessions_dir(std::nullopt), "");
}

TEST(RecordFiles, MetadataMatchesGolden) {
  SessionMetaFile meta;
  meta.session = parse_or_die(golden("session-input.json"));
  meta.session["waiting"] = false;
  meta.session["attached"] = false;
  meta.session.erase("waiting_started_at");
  meta.acp_session_id = "acp-123";
  meta.log.last_event_index = 2;
  meta.log.log_file = "log-s1.jsonl";
  EXPECT_EQ(format_meta_file(meta), golden("meta-s1.json"));
}

TEST(RecordFiles, LogLinesMatchGolden) {
  json::Json events = parse_or_die(golden("events-input.json"));
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) append_log_line(out, i, 1700000000000, events[i]);
  EXPECT_EQ(out, golden("log-s1.jsonl"));
}

TEST(RecordFiles, GoldenFilesReadBack) {
  auto meta = read_meta_file(golden("meta-s1.json"));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->acp_session_id, "acp-123");
  EXPECT_EQ(meta->log.last_event_index, 2);
  EXPECT_EQ(meta->log.log_file, "log-s1.jsonl");
  EXPECT_EQ(meta->session["current_mode"], "Ask — ü");
  auto empty = read_meta_file(golden("meta-empty.json"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->acp_session_id.has_value());
  EXPECT_EQ(empty->log.last_event_index, -1);
}

TEST(RecordFiles, MetadataReading) {
  const std::string log = R"("log":{"log_schema_version":1,"last_event_index":0,"log_file":"log-a.jsonl"})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"meta_schema_version":1,"session":{"id":"a"},)" + log + "}", true},
      {R"(  {"meta_schema_version":2,"session":null,"acp_session_id":null,)" + log + "}\n", true},
      {R"({"extra":[1,{}],"meta_schema_version":1,"session":1,"log":{"x":1,"log_schema_version":1,"last_event_index":-1,"log_file":"f"}})",
       true},
      {R"({"meta_schema_version":1,"session":{}})", false},
      {R"({"meta_schema_version":1,)" + log + "}", false},
      {R"({"session":{},)" + log + "}", false},
      {R"({"meta_schema_version":4294967296,"session":{},)" + log + "}", false},
      {R"({"meta_schema_version":1,"session":{},"acp_session_id":5,)" + log + "}", false},
      {R"({"meta_schema_version":1,"meta_schema_version":1,"session":{},)" + log + "}", false},
      {R"({"meta_schema_version":1,"session":{},"log":{"log_schema_version":1,"last_event_index":1.5,"log_file":"f"}})",
       false},
      {R"({"meta_schema_version":1,"session":{},"log":{"log_schema_version":1,"last_event_index":1,"log_file":7}})",
       false},
      {R"({"meta_schema_version":1,"session":{},)" + log + "} x", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_meta_file(c.text).has_value(), c.ok) << c.text;
}

TEST(RecordFiles, LogLineReading) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"event_index":0,"ts":5,"event":{"t":"x"}})", true},
      {R"( {"ts":-5,"other":1,"event":null,"event_index":3} )", true},
      {R"({"event_index":-1,"ts":5,"event":1})", false},
      {R"({"event_index":1.0,"ts":5,"event":1})", false},
      {R"({"event_index":1,"ts":5.5,"event":1})", false},
      {R"({"event_index":1,"ts":5})", false},
      {R"({"event_index":1,"ts":5,"event":1}{)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_log_line(c.text).has_value(), c.ok) << c.text;
  auto err = read_log_line(R"({"event_index":1,"ts":5})");
  EXPECT_NE(err.error().find("missing field `event`"), std::string::npos) << err.error();
}

}  // namespace
}  // namespace qv::records
