// `quillvane e2ee`, `e2ee status` and `e2ee rotate` as child processes
// against a real `quillvane run` in relay mode behind the stand-in relay,
// with the test phone (tests/phone) enrolling from the link of the QR code
// the command draws.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "control/e2ee_command.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/link_pages.h"
#include "e2ee/e2ee_identity.h"
#include "json/reader.h"
#include "json/writer.h"
#include "pairing/pairing_store.h"
#include "proc/capture.h"
#include "qr_decode.h"
#include "relay/daemon_process.h"
#include "relay/standin_relay.h"
#include "support/node_script.h"
#include "support/temp_dir.h"
#include "tool_run.h"

namespace qv::control::testing {
namespace {

namespace fs = std::filesystem;
using relay::testing::DaemonProcess;
using relay::testing::StandinRelay;
using Json = json::Json;

constexpr char kDaemonId[] = "qv-e2ee-e2e";

struct Paired {
  std::string device_id;
  std::string credential;
};

class E2eeDaemon : public ::testing::Test {
 protected:
  E2eeDaemon() {
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms::owner_all);
    auto store = pairing::open_pairing_store(data_dir()).value();
    for (const char* name : {"Pixel 9", "Tablet"}) {
      auto minted = pairing::mint_device_credential(store, pairing::ProfileType::Relay, name, std::nullopt).value();
      phones.push_back({minted.device.device_id, minted.credential});
    }
    daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--relay-url", relay.daemon_url(), "--daemon-id", kDaemonId}, home_.path(),
        std::map<std::string, std::string>{{"QUILLVANE_LOG", "debug"}});
    EXPECT_TRUE(daemon->wait_for_line("pairing control endpoint listening")) << daemon->log();
    EXPECT_TRUE(relay.wait_open_daemons(1)) << daemon->log();
  }
  ~E2eeDaemon() override {
    daemon->signal(SIGTERM);
    daemon->wait_exit();
  }

  fs::path data_dir() const { return home_.path() / ".quillvane"; }
  // A folder in place of the store's file makes the daemon's saves fail; the
  // file waits beside it.
  void block_store_saves() const {
    fs::rename(data_dir() / "pairings.json", data_dir() / "pairings.json.aside");
    fs::create_directory(data_dir() / "pairings.json");
  }
  void unblock_store_saves() const {
    fs::remove(data_dir() / "pairings.json");
    fs::rename(data_dir() / "pairings.json.aside", data_dir() / "pairings.json");
  }

  std::unique_ptr<ToolRun> start_tool(std::vector<std::string> args) const {
    args.insert(args.begin(), QV_QUILLVANE_BIN);
    return std::make_unique<ToolRun>(std::move(args), std::vector<std::string>{"HOME=" + home_.path().string()});
  }

  proc::Command tool(std::vector<std::string> args) const { return tool_command(home_.path(), std::move(args)); }
  proc::CaptureResult run(std::vector<std::string> args) const {
    auto r = proc::run_capture(tool(std::move(args)), {}, std::chrono::minutes(1));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : proc::CaptureResult{};
  }
  // Under a pseudo-terminal (the `script` program), `answer` typed at it.
  proc::CaptureResult run_on_console(std::vector<std::string> args, std::string answer) const {
    std::string line = std::string("'") + QV_QUILLVANE_BIN + "'";
    for (const std::string& a : args) line += " '" + a + "'";
    proc::Command cmd;
    cmd.argv = {"script", "-q", "-e", "-c", line, "/dev/null"};
    cmd.env = tool({}).env;
    auto r = proc::run_capture(std::move(cmd), answer, std::chrono::minutes(1));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : proc::CaptureResult{};
  }

  // The link of the QR code a running `quillvane e2ee` drew.
  std::string scanned_link(ToolRun& tool) {
    EXPECT_TRUE(tool.read_until("Waiting for your phone…")) << tool.out_text << tool.err_text << daemon->log();
    const std::string header = "Scan this QR with QuillVane:\n\n";
    const auto begin = tool.out_text.find(header) + header.size();
    const auto end = tool.out_text.find("\n\n  Scan from QuillVane app → Settings → Security\n");
    EXPECT_NE(end, std::string::npos) << tool.out_text;
    test_support::TempDir dir;
    auto link = decode_qr_text(tool.out_text.substr(begin, end - begin), dir.path());
    EXPECT_TRUE(link);
    EXPECT_TRUE(link.value_or("").starts_with(std::string(core::kE2eeEnrollPageUrl) + "?p=")) << link.value_or("");
    return link.value_or("");
  }

  // The test phone's run; its step lines parsed.
  std::vector<Json> phone(const std::string& mode, const Paired& device, const std::string& link,
                          const std::string& static_secret = "") {
    Json config{{"url", relay.phone_url(kDaemonId)}, {"deviceId", device.device_id}, {"credential", device.credential},
                {"link", link}, {"mode", mode}};
    if (!static_secret.empty()) config["staticSecret"] = static_secret;
    auto ran = test_support::run_node_script("tests/phone/enroll_phone.mjs", {json::dump(config)}, {},
                                             std::chrono::seconds(90));
    EXPECT_TRUE(ran);
    if (!ran) return {};
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err << daemon->log();
    std::vector<Json> steps;
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) steps.push_back(json::parse(line).value_or(Json()));
    return steps;
  }

  // `quillvane e2ee` and the phone enrolling: the phone's static secret.
  std::string enroll(const Paired& device, const std::string& name) {
    auto command = start_tool({"e2ee"});
    const std::string link = scanned_link(*command);
    auto steps = phone("enroll", device, link);
    EXPECT_EQ(command->wait(), 0) << command->err_text;
    if (steps.empty()) return "";
    std::vector<std::string> words = steps[0]["words"].get<std::vector<std::string>>();
    EXPECT_EQ(words.size(), 8u);
    EXPECT_TRUE(command->out_text.ends_with("  ✓ End-to-end encryption enabled for " + name + "\n\n" +
                                            format_verification_words(words) +
                                            "  Verify these words match your phone.\n\n"))
        << command->out_text;
    EXPECT_EQ(command->err_text, "");
    EXPECT_EQ(steps.size(), 4u);
    return steps[0]["staticSecret"].get<std::string>();
  }

  std::string identity_public() const {
    auto identity = e2ee::load_e2ee_identity(data_dir() / "e2ee_identity.json");
    return identity && *identity ? core::base64url_encode((*identity)->public_key) : "";
  }

  std::string status_text() const {
    auto status = run({"e2ee", "status"});
    EXPECT_EQ(status.status.code, 0) << status.err;
    return status.out;
  }
  std::string device_line(const Paired& device, const std::string& name, bool encrypted) const {
    return "    " + name + " (" + device.device_id + ") · " +
           (encrypted ? "🔒 end-to-end encrypted" : "🔓 not encrypted") + "\n";
  }

  test_support::TempDir home_;
  StandinRelay relay;
  std::vector<Paired> phones;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(E2eeDaemon, APhoneEnrollsFromTheQrCodeAndThenOnlyComesInSealed) {
  EXPECT_EQ(status_text(), "\n  E2EE identity: none yet — run `quillvane e2ee` to create it\n  Devices:\n" +
                               device_line(phones[0], "Pixel 9", false) + device_line(phones[1], "Tablet", false) + "\n");
  enroll(phones[0], "Pixel 9");
  const std::string fingerprint = core::to_hex(core::ByteView(*core::base64url_decode(identity_public())).first(8));
  EXPECT_EQ(status_text(), "\n  E2EE identity: " + fingerprint + "\n  Devices:\n" +
                               device_line(phones[0], "Pixel 9", true) + device_line(phones[1], "Tablet", false) + "\n");
  EXPECT_EQ(daemon->count_lines("INFO quillvane::pairing: e2ee enrolled for paired device device_id=" +
                                phones[0].device_id),
            1u)
      << daemon->log();
}

TEST_F(E2eeDaemon, WrongMacsASecondCommandAndAStoreThatCannotBeSaved) {
  auto first = start_tool({"e2ee"});
  scanned_link(*first);
  const std::string printed = first->out_text;
  auto second = start_tool({"e2ee"});
  const std::string link = scanned_link(*second);
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(first->out_text, printed);  // nothing more
  EXPECT_EQ(first->err_text, "");

  phone("attempts", phones[0], link);
  ::kill(second->pid(), SIGKILL);

  auto third = start_tool({"e2ee"});
  const std::string third_link = scanned_link(*third);
  block_store_saves();
  phone("savefail", phones[1], third_link);
  ::kill(third->pid(), SIGKILL);
  unblock_store_saves();
  EXPECT_NE(status_text().find(device_line(phones[1], "Tablet", false)), std::string::npos);
  EXPECT_EQ(daemon->count_lines("ERROR quillvane::pairing: e2ee enable failed after a verified enrollment"), 1u);
  // No enrollment secret reaches the log.
  for (const std::string& l : {link, third_link}) {
    EXPECT_EQ(daemon->log().find(l.substr(l.find("?p=") + 3)), std::string::npos);
  }
}

TEST_F(E2eeDaemon, RotationWithoutAConsoleReEnrollmentAndAStoreThatCannotBeSaved) {
  const std::string old_secret = enroll(phones[0], "Pixel 9");
  const std::string old_public = identity_public();

  auto rotated = run({"e2ee", "rotate"});
  EXPECT_EQ(rotated.status.code, 0) << rotated.err;
  EXPECT_EQ(rotated.out,
            "\n  Rotating mints a NEW encryption identity for this machine.\n"
            "  Every end-to-end encrypted phone must scan a fresh `quillvane e2ee` QR:\n    · Pixel 9\n"
            "\n  ✓ New E2EE identity minted.\n  Run `quillvane e2ee` and re-scan on each phone to re-encrypt.\n\n");
  EXPECT_NE(identity_public(), old_public);
  const std::string status = status_text();
  EXPECT_NE(status.find(device_line(phones[0], "Pixel 9", false)), std::string::npos) << status;
  phone("handshake", phones[0], "", old_secret);

  enroll(phones[0], "Pixel 9");  // against the new identity: the phone checks its words
  block_store_saves();
  auto failed = run({"e2ee", "rotate"});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(failed.err, "e2ee rotate failed: the daemon could not write a new E2EE identity\n");
  EXPECT_EQ(daemon->count_lines("ERROR quillvane::pair_socket: e2ee identity rotation failed"), 1u) << daemon->log();
}

TEST_F(E2eeDaemon, OnAConsoleOnlyYesRotates) {
  for (const std::string answer : {"YES\n", "n\n", "\n"}) {
    const std::string before = identity_public();
    auto cancelled = run_on_console({"e2ee", "rotate"}, answer);
    EXPECT_EQ(cancelled.status.code, 0) << answer << cancelled.out;
    EXPECT_NE(cancelled.out.find("  No phones are end-to-end encrypted yet.\r\n\r\n  Rotate the E2EE identity? [y/N] "),
              std::string::npos)
        << cancelled.out;
    EXPECT_NE(cancelled.out.find("  Cancelled — nothing changed.\r\n"), std::string::npos) << cancelled.out;
    EXPECT_EQ(identity_public(), before);
  }
  EXPECT_EQ(daemon->count_lines("e2ee identity rotated"), 0u);
  auto yes = run_on_console({"e2ee", "rotate"}, "Yes\n");
  EXPECT_EQ(yes.status.code, 0) << yes.out;
  EXPECT_NE(yes.out.find("  ✓ New E2EE identity minted.\r\n"), std::string::npos) << yes.out;
  EXPECT_EQ(daemon->count_lines("e2ee identity rotated"), 1u) << daemon->log();
}

}  // namespace
}  // namespace qv::control::testing
