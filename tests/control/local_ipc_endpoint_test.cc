// The control endpoint: the metadata file it publishes and removes, the
// refusal to take over an endpoint that still answers, and the
// authentication line of every connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/control_connection.h"
#include "core/log_capture.h"
#include "relay_control_fixture.h"
#include "support/text_file.h"
#include "tcp_table.h"

namespace qv::control::testing {
namespace {

using test_support::read_text;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The listening sockets on `port`, by their local addresses ("0100007F:1F90").
std::vector<std::string> listeners_on(std::uint16_t port) {
  std::vector<std::string> out;
  for (const TcpSocketRow& row : tcp_sockets_on(port)) {
    if (row.state == kTcpListen) out.push_back(row.local);
  }
  return out;
}

// Something else that accepts connections, as a live daemon's endpoint does.
struct OtherListener {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor{
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::string metadata_text(std::uint16_t port, std::string_view host = "127.0.0.1", std::uint32_t pid = 1) {
  return serialize_local_ipc_metadata(Metadata{std::string(host), port, std::string(43, 'A'), pid, "2020-01-01T00:00:00Z"});
}

// A port nothing listens on (it was bound a moment ago and released).
std::uint16_t dead_port() {
  OtherListener released;
  return released.port();
}

TEST_F(RelayControlTest, TheMetadataFileNamesTheEndpointAndGoesWithIt) {
  start();
  const std::string text = read_text(metadata_path());
  const std::regex layout(
      "\\{\n  \"host\": \"127\\.0\\.0\\.1\",\n  \"port\": ([0-9]+),\n  \"token\": \"([A-Za-z0-9_-]{43})\",\n"
      "  \"pid\": ([0-9]+),\n  \"created_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z\"\n\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  EXPECT_EQ(std::stoul(m[1]), metadata.port);
  EXPECT_EQ(std::stoul(m[3]), static_cast<unsigned long>(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(metadata_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::none_of(fs::directory_iterator(config_dir()), fs::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".tmp"; }));
  // Listening on the loopback address only.
  EXPECT_EQ(listeners_on(metadata.port), std::vector<std::string>{"0100007F:" + hex_port(metadata.port)});

  stop_runtime();
  EXPECT_FALSE(fs::exists(metadata_path()));
}

TEST_F(RelayControlTest, AFileAnotherDaemonWroteSinceIsLeftAlone) {
  start();
  const std::string theirs = metadata_text(metadata.port, "127.0.0.1", static_cast<std::uint32_t>(::getpid()) + 1);
  write_text(metadata_path(), theirs);
  stop_runtime();
  EXPECT_EQ(read_text(metadata_path()), theirs);
}

TEST_F(RelayControlTest, StaleOrBrokenFilesAreOverwritten) {
  const std::vector<std::pair<const char*, std::string>> stale = {
      {"dead port", metadata_text(dead_port())},
      {"not JSON", "{\"host\": \"127.0.0.1\", \"port\": "},
      {"key missing", "{\"host\":\"127.0.0.1\",\"port\":1,\"token\":\"t\",\"pid\":1}"},
      {"port out of range", "{\"host\":\"127.0.0.1\",\"port\":70000,\"token\":\"t\",\"pid\":1,\"created_at\":\"x\"}"},
  };
  for (const auto& [name, text] : stale) {
    SCOPED_TRACE(name);
    write_text(metadata_path(), text);
    start();
    EXPECT_NE(read_text(metadata_path()), text);
    EXPECT_EQ(ask(R"({"cmd":"status"})").size(), 1u);
    stop_runtime();
  }
}

TEST_F(RelayControlTest, AnEndpointThatStillAnswersIsNotTakenOver) {
  OtherListener live;
  // The probe goes to 127.0.0.1 whatever host the file names.
  for (std::string host : {"127.0.0.1", "10.9.8.7"}) {
    SCOPED_TRACE(host);
    const std::string text = metadata_text(live.port(), host);
    write_text(metadata_path(), text);
    core::log::LogCapture log("info");
    auto made = pairing::new_pairing_context("qv-test-daemon", config_dir());
    ASSERT_TRUE(made);
    async::Runtime runtime;
    RelayControlContext context{.metadata_path = metadata_path(), .pairing = *made, .outbound = outbound};
    runtime.block_on(run_relay_control_endpoint(std::move(context)));  // ends at once
    EXPECT_TRUE(log.contains("could not bind pairing control endpoint; `quillvane pair` unavailable"));
    EXPECT_TRUE(log.contains("another QuillVane daemon appears to own the local IPC endpoint (metadata at " +
                             metadata_path().string() + " answers on port " + std::to_string(live.port()) + ")"));
    EXPECT_TRUE(log.contains(metadata_path().string()));
    EXPECT_EQ(read_text(metadata_path()), text);
  }
}

TEST_F(RelayControlTest, AuthenticationLines) {
  start();
  core::log::LogCapture log("trace");
  const std::string token = metadata.token;
  const std::string unauthorized = "{\"event\":\"error\",\"reason\":\"unauthorized\"}\n";
  struct Case {
    const char* name;
    std::string bytes;                 // sent at once, then silence
    std::optional<std::string> answer;  // the whole answer before the close; none: closed silently
    bool half_close = false;            // the client ends its sending side after the bytes
  };
  const std::string padded = "{\"t\":\"auth\",\"token\":\"" + token + "\"}";
  const std::vector<Case> cases = {
      {"wrong token", "{\"t\":\"auth\",\"token\":\"" + std::string(43, 'x') + "\"}\n", unauthorized},
      {"token one character short", "{\"t\":\"auth\",\"token\":\"" + token.substr(1) + "\"}\n", unauthorized},
      {"t in capitals", "{\"T\":\"auth\",\"token\":\"" + token + "\"}\n", unauthorized},
      {"AUTH", "{\"t\":\"AUTH\",\"token\":\"" + token + "\"}\n", unauthorized},
      {"no token", "{\"t\":\"auth\"}\n", unauthorized},
      {"not JSON", "auth " + token + "\n", unauthorized},
      {"empty line", "\n", unauthorized},
      {"1024 bytes, wrong", std::string(1024, 'a') + "\n", unauthorized},
      {"1025 bytes", std::string(1025, 'a') + "\n", std::nullopt},
      {"not UTF-8", "{\"t\":\"auth\",\"token\":\"\xff\"}\n", std::nullopt},
      {"closed before the line ends", "{\"t\":\"auth\"", std::nullopt, true},
      {"closed without a byte", "", std::nullopt, true},
      {"nothing at all", "", std::nullopt},
      // Accepted lines: the request behind them, in the same write, is served.
      {"1024 bytes with blanks", padded + std::string(1024 - padded.size(), ' ') + "\n{\"cmd\":\"shutdown\"}\n",
       "{\"event\":\"shutdown_ack\"}\n"},
      {"CRLF", padded + "\r\n{\"cmd\":\"shutdown\"}\n", "{\"event\":\"shutdown_ack\"}\n"},
      {"array form", "[\"auth\",\"" + token + "\"]\n{\"cmd\":\"shutdown\"}\n", "{\"event\":\"shutdown_ack\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(metadata.port);
    ASSERT_TRUE(client.send(c.bytes));
    if (c.half_close) client.finish_sending();
    ASSERT_TRUE(client.closed_within());
    EXPECT_EQ(client.unread(), c.answer.value_or(""));
  }
  // The daemon serves on, and no line at any level carries the token.
  EXPECT_EQ(ask(R"({"cmd":"status"})").size(), 1u);
  EXPECT_TRUE(log.contains("local IPC connection rejected"));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(RelayControlTest, AConnectionThatAuthenticatesAndLeavesGetsNothing) {
  start();
  core::log::LogCapture log("trace");
  RawClient client = authed();
  ASSERT_TRUE(client.silent_for(200ms));  // success is answered with silence
  client.close();
  EXPECT_EQ(ask(R"({"cmd":"status"})").size(), 1u);
  EXPECT_FALSE(log.contains("rejected"));
}

// A request line is read up to kMaxControlLine bytes, its "\n" included;
// a longer one ends the connection unanswered, however long it would grow,
// and the daemon serves on.
TEST_F(RelayControlTest, ARequestLineOverItsLimitClosesTheConnection) {
  start();
  core::log::LogCapture log("trace");
  const std::string status = R"({"cmd":"status"})";
  RawClient at_limit = authed();
  ASSERT_TRUE(at_limit.send(status + std::string(kMaxControlLine - status.size() - 1, ' ') + "\n"));
  auto answer = at_limit.read_line();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"event":"status",)")) << *answer;

  RawClient one_over = authed();
  ASSERT_TRUE(one_over.send(status + std::string(kMaxControlLine - status.size(), ' ') + "\n"));
  ASSERT_TRUE(one_over.closed_within());
  EXPECT_EQ(one_over.unread(), "");

  RawClient endless = authed();
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 8 && endless.send(chunk); ++i) {
  }
  ASSERT_TRUE(endless.closed_within());
  EXPECT_EQ(endless.unread(), "");

  EXPECT_EQ(ask(status).size(), 1u);
}

// The real limit: a client that sends nothing is closed after 5 seconds,
// and holds up nobody meanwhile.
TEST_F(RelayControlTest, ASilentClientIsClosedAfterFiveSeconds) {
  start(ControlTimings{});
  RawClient silent(metadata.port);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(R"({"cmd":"status"})").size(), 1u);
  ASSERT_TRUE(silent.closed_within(15s));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 4900ms);
  EXPECT_EQ(silent.unread(), "");
}

}  // namespace
}  // namespace qv::control::testing
