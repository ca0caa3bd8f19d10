// Control replies and the records inside them, written with exact key order.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "protocol/daemon_message.h"
#include "protocol/terminal_types.h"
#include "protocol/terminal_types_json.h"

namespace qv::protocol {
namespace {

std::string write(const DaemonToClient& m) { return json::dump(serialize_daemon_to_client(m)); }

TerminalInfo sample_terminal() {
  TerminalInfo t;
  t.id = "t1";
  t.title = "pwsh";
  t.cwd = "/w";
  t.source = TerminalSource::Recent;
  t.created_at = -5;
  t.updated_at = 7;
  t.status = TerminalStatus::Running;
  t.host_os = "linux";
  return t;
}

TEST(DaemonMessage, RepliesKeepTheirKeyOrder) {
  using namespace to_client;
  TerminalLaunchOption opt;
  opt.id = "pwsh";
  opt.label = "PowerShell";
  opt.platform = {"windows"};
  opt.available = true;
  TerminalLaunchOption used = opt;
  used.command = "claude";
  used.source = TerminalSource::Discovered;
  used.last_used_at = 12;
  used.use_count = 3;

  struct Case {
    DaemonToClient message;
    std::string want;
  };
  const Case cases[] = {
      {AuthOk{}, R"({"t":"auth_ok"})"},
      {AuthError{"bad"}, R"({"t":"auth_error","message":"bad"})"},
      {DirListing{"/w", {{"src", DirEntryKind::Dir}, {"a.txt", DirEntryKind::File}}},
       R"({"t":"dir_listing","path":"/w","entries":[{"name":"src","kind":"dir"},{"name":"a.txt","kind":"file"}]})"},
      {RecentProjectLaunches{{json::Json::parse(R"({"z":1,"a":2})")}},
       R"({"t":"recent_project_launches","list":[{"z":1,"a":2}]})"},
      {Error{std::nullopt, "boom"}, R"({"t":"error","message":"boom"})"},
      {Error{"s1", "boom"}, R"({"t":"error","session_id":"s1","message":"boom"})"},
      {Plan{"s1", {{"write tests", "high", "pending"}}},
       R"({"t":"plan","session_id":"s1","entries":[{"content":"write tests","priority":"high","status":"pending"}]})"},
      {TerminalLaunchOptions{{opt, used}},
       R"({"t":"terminal_launch_options","options":[)"
       R"({"id":"pwsh","label":"PowerShell","command":null,"args":[],"working_dir_mode":"selected",)"
       R"("source":"shell","platform":["windows"],"available":true},)"
       R"({"id":"pwsh","label":"PowerShell","command":"claude","args":[],"working_dir_mode":"selected",)"
       R"("source":"discovered","platform":["windows"],"available":true,"last_used_at":12,"use_count":3}]})"},
      {TerminalOutput{"t1", 4, "aGk=", "base64", std::nullopt},
       R"({"t":"terminal_output","session_id":"t1","seq":4,"data":"aGk=","enc":"base64"})"},
      {TerminalOutput{"t1", 4, "", "base64", 2},
       R"({"t":"terminal_output","session_id":"t1","seq":4,"data":"","enc":"base64","dropped_before_seq":2})"},
      {TerminalExit{"t1", 0, -1, std::nullopt, "stopped"},
       R"({"t":"terminal_exit","session_id":"t1","seq":0,"exit_code":-1,"reason":"stopped"})"},
      {TerminalError{std::nullopt, "invalid_cwd", "no such folder", std::nullopt},
       R"({"t":"terminal_error","code":"invalid_cwd","message":"no such folder"})"},
      {TerminalError{"t1", "spawn_failed", "empty command", true},
       R"({"t":"terminal_error","session_id":"t1","code":"spawn_failed","message":"empty command","recoverable":true})"},
      {E2eeEnrollOk{{"apple", "river"}}, R"({"t":"e2ee_enroll_ok","fingerprint":["apple","river"]})"},
      {E2eeEnrollError{EnrollOutcome::TooManyAttempts}, R"({"t":"e2ee_enroll_error","reason":"too_many_attempts"})"},
      {E2eeHs2{"pub", "tag"}, R"({"t":"e2ee_hs2","eph_pub":"pub","confirm":"tag"})"},
      {E2eeError{E2eeErrorReason::PlaintextRefused}, R"({"t":"e2ee_error","reason":"plaintext_refused"})"},
      {Enc{UINT64_MAX, "c"}, R"({"t":"enc","n":18446744073709551615,"c":"c"})"},
      {RestResponse{"r1", 404, json::Json::parse(R"({"error":"not_found"})")},
       R"({"t":"rest_response","id":"r1","status":404,"body":{"error":"not_found"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.message), c.want);
}

TEST(DaemonMessage, TerminalInfoOrderAndAbsence) {
  TerminalInfo t = sample_terminal();
  EXPECT_EQ(json::dump(terminal_info_to_json(t)),
            R"({"kind":"terminal","id":"t1","title":"pwsh","cwd":"/w","command":null,"source":"recent",)"
            R"("created_at":-5,"updated_at":7,"status":"running","attached":false,"host_os":"linux","cols":80,"rows":24})");
  t.command = "git status";
  t.exit_code = -1;
  t.signal = "SIGKILL";
  t.status = TerminalStatus::Exited;
  EXPECT_EQ(json::dump(terminal_info_to_json(t)),
            R"({"kind":"terminal","id":"t1","title":"pwsh","cwd":"/w","command":"git status","source":"recent",)"
            R"("created_at":-5,"updated_at":7,"status":"exited","attached":false,"exit_code":-1,"signal":"SIGKILL",)"
            R"("host_os":"linux","cols":80,"rows":24})");
  EXPECT_TRUE(write(to_client::TerminalStarted{"t1", sample_terminal(), 9}).starts_with(
            R"({"t":"terminal_started","session_id":"t1","session":{)"));
  EXPECT_TRUE(write(to_client::TerminalStarted{"t1", sample_terminal(), 9}).ends_with(R"(},"replay_from_seq":9})"));
  EXPECT_TRUE(write(to_client::TerminalSessions{{sample_terminal()}}).starts_with(R"({"t":"terminal_sessions","list":[{"kind")"));
}

TEST(DaemonMessage, EnumerationAndRecordWriters) {
  EXPECT_EQ(terminal_status_to_json(TerminalStatus::Failed), "failed");
  EXPECT_EQ(terminal_source_to_json(TerminalSource::Manual), "manual");
  EXPECT_EQ(e2ee_error_reason_to_json(E2eeErrorReason::DecryptFailed), "decrypt_failed");
  EXPECT_EQ(enroll_outcome_to_json(EnrollOutcome::NoCeremony), "no_ceremony");
  EXPECT_EQ(json::dump(dir_entry_to_json({"x", DirEntryKind::Dir})), R"({"name":"x","kind":"dir"})");
  EXPECT_EQ(json::dump(plan_entry_to_json({"c", "p", "s"})), R"({"content":"c","priority":"p","status":"s"})");
  EXPECT_EQ(json::dump(recent_launch_to_json({})),
            R"({"command":null,"args":[],"label":null,"last_used_at":0,"use_count":1})");
  EXPECT_EQ(json::dump(recent_launch_to_json({"git", {"status"}, "Git", -3, 2})),
            R"({"command":"git","args":["status"],"label":"Git","last_used_at":-3,"use_count":2})");
}

TEST(DaemonMessage, RecentLaunchReading) {
  auto r = json::read_text<RecentLaunch>(R"({"last_used_at":5})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->command);
  EXPECT_TRUE(r->args.empty());
  EXPECT_EQ(r->use_count, 1u);
  for (std::string_view short_array : {"[]", "[null]", "[null,[]]", "[null,[],null]"}) {
    auto a = json::read_text<RecentLaunch>(short_array);
    ASSERT_FALSE(a) << short_array;
    EXPECT_EQ(a.error().message, "invalid length 3, expected struct RecentLaunch with 5 elements") << short_array;
  }
  auto a = json::read_text<RecentLaunch>(R"([null,[],null,7])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->use_count, 1u);
}

TEST(DaemonMessage, InvalidUtf8IsWrittenNotThrown) {
  // File names and agent output may hold any bytes.
  std::string bad = "caf\xc3(\xff";
  std::string out;
  EXPECT_NO_THROW(out = write(to_client::DirListing{bad, {{bad, DirEntryKind::File}}}));
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  EXPECT_TRUE(json::parse(out).has_value()) << out;
}

}  // namespace
}  // namespace qv::protocol
