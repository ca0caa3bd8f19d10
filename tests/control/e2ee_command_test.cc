// The tool's side of the e2ee commands against a scripted daemon, in this
// process: what they print, what they send, and their exit codes.
#include <gtest/gtest.h>

#include "control/e2ee_command.h"
#include "core/link_pages.h"
#include "fake_daemon.h"
#include "qr_decode.h"
#include "support/temp_dir.h"

namespace qv::control::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUrl = std::string(core::kE2eeEnrollPageUrl) + "?p=eyJ2IjoxfQ";
const std::string kReady = R"({"event":"e2ee_ready","payload_b64":"eyJ2IjoxfQ","url":")" + kUrl +
                           R"(","daemon_pub_b64":"AAAA","expires_at":"2000-01-01T00:00:00Z"})";

struct Printed {
  int code = -1;
  std::string out, err;
};

class E2eeCommand : public ::testing::Test {
 protected:
  fs::path metadata_path() const { return home_.path() / "local_ipc.json"; }

  template <class F>
  Printed run(std::vector<Step> script, F command) {
    FakeDaemon daemon(metadata_path(), std::move(script));
    EXPECT_TRUE(daemon.bound());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Printed printed;
    printed.code = command(std::optional<fs::path>(metadata_path()));
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    received_ = daemon.received();
    return printed;
  }

  test_support::TempDir home_;
  std::vector<std::string> received_;
};

TEST(E2eeCommandText, VerificationWordsComeInLinesOfFour) {
  EXPECT_EQ(format_verification_words({"a", "b", "c", "d", "e", "f", "g", "h"}), "    a  b  c  d\n    e  f  g  h\n\n");
  EXPECT_EQ(format_verification_words({"a", "b", "c", "d", "e"}), "    a  b  c  d\n    e\n\n");
  EXPECT_EQ(format_verification_words({}), "\n");
}

TEST(E2eeCommandText, OnlyFourAnswersConfirmARotation) {
  for (std::string_view yes : {"y", "Y", "yes", "Yes", "  Yes \n", "y\r\n"}) EXPECT_TRUE(is_rotation_confirmed(yes)) << yes;
  for (std::string_view no : {"", "\n", "YES", "n", "no", "yes please", "ye"}) EXPECT_FALSE(is_rotation_confirmed(no)) << no;
}

TEST_F(E2eeCommand, TheBlockThenTheExpiryLine) {
  auto printed = run({send_line(kReady), send_line(R"({"event":"pending","code":"1","expires_at":"x"})"),
                      send_line(R"({"event":"expired","reason":"ttl"})")},
                     cmd_e2ee);
  EXPECT_EQ(printed.code, 0);
  EXPECT_EQ(printed.err, "");
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[1], R"({"cmd":"e2ee","local":false})");
  const std::string head = "\n  Enable end-to-end encryption\n\n  Scan this QR with QuillVane:\n\n";
  const std::string tail =
      "\n\n  Scan from QuillVane app → Settings → Security\n\n  Expired\n\n  Waiting for your phone…\n"
      "  ✗ The code expired before a phone scanned it. Run `quillvane e2ee` to try again.\n\n";
  ASSERT_TRUE(printed.out.starts_with(head)) << printed.out;
  ASSERT_TRUE(printed.out.ends_with(tail)) << printed.out;
  EXPECT_EQ(printed.out.find(kUrl), std::string::npos);  // the link itself is not printed
  test_support::TempDir dir;
  EXPECT_EQ(decode_qr_text(printed.out.substr(head.size(), printed.out.size() - head.size() - tail.size()), dir.path()),
            kUrl);
}

TEST_F(E2eeCommand, EnrolledWordsErrorsAndAClosedChannel) {
  auto enrolled = run({send_line(kReady), send_line(R"({"event":"e2ee_enrolled","device_name":"Pixel 9","fingerprint":)"
                                                    R"(["acorn","adobe","agent","album","amber","anchor","apple","arrow"]})")},
                      cmd_e2ee);
  EXPECT_EQ(enrolled.code, 0);
  EXPECT_TRUE(enrolled.out.ends_with(
      "  Waiting for your phone…\n  ✓ End-to-end encryption enabled for Pixel 9\n\n"
      "    acorn  adobe  agent  album\n    amber  anchor  apple  arrow\n\n  Verify these words match your phone.\n\n"))
      << enrolled.out;

  auto error = run({send_line(R"({"event":"error","reason":"e2ee_identity"})")}, cmd_e2ee);
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.out, "");
  EXPECT_EQ(error.err, "e2ee setup failed: the daemon's E2EE identity file is unusable — see the daemon log\n");

  auto closed = run({}, cmd_e2ee);
  EXPECT_EQ(closed.code, 0);
  EXPECT_EQ(closed.out + closed.err, "");
}

TEST_F(E2eeCommand, StatusListsTheDevices) {
  auto status = run({send_line(R"({"event":"e2ee_status","identity_fingerprint":"0123456789abcdef","devices":[)"
                               R"({"device_id":"d1","device_name":"Pixel","e2ee":true},)"
                               R"({"device_id":"d2","device_name":"Tab","e2ee":false}]})")},
                    cmd_e2ee_status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out,
            "\n  E2EE identity: 0123456789abcdef\n  Devices:\n    Pixel (d1) · 🔒 end-to-end encrypted\n"
            "    Tab (d2) · 🔓 not encrypted\n\n");
  EXPECT_EQ(received_.at(1), R"({"cmd":"e2ee_status","local":false})");

  auto empty = run({send_line(R"({"event":"e2ee_status","identity_fingerprint":null,"devices":[]})")}, cmd_e2ee_status);
  EXPECT_EQ(empty.out,
            "\n  E2EE identity: none yet — run `quillvane e2ee` to create it\n  No paired devices.\n\n");
}

TEST_F(E2eeCommand, StatusFailures) {
  struct Case {
    std::vector<Step> script;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{send_line(R"({"event":"error","reason":"e2ee_unavailable"})")},
       "e2ee status failed: this daemon has no usable config directory for E2EE\n"},
      {{}, "e2ee status failed: the daemon closed the control channel\n"},
      {{send_line("not json"), send_line(R"({"event":"e2ee_rotated"})")}, "e2ee status failed: unexpected daemon reply\n"},
  };
  for (const Case& c : cases) {
    auto printed = run(c.script, cmd_e2ee_status);
    EXPECT_EQ(printed.code, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, c.err);
  }
}

TEST_F(E2eeCommand, ASilentDaemonRunsOutTheDeadline) {
  FakeDaemon daemon(metadata_path(), {pause_for(std::chrono::milliseconds(5000))});
  auto client = connect_local_ipc(metadata_path());
  ASSERT_TRUE(client);
  auto answer = control_request_with_deadline(*client, "e2ee_status", std::chrono::milliseconds(300));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "the daemon did not answer in time");
  EXPECT_EQ(answer.error().kind, IoKind::Other);
}

TEST_F(E2eeCommand, RotateFailsBeforeAskingWhenStatusFails) {
  auto printed = run({send_line(R"({"event":"error","reason":"e2ee_unavailable"})")}, cmd_e2ee_rotate);
  EXPECT_EQ(printed.code, 1);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "e2ee rotate failed: this daemon has no usable config directory for E2EE\n");
}

}  // namespace
}  // namespace qv::control::testing
