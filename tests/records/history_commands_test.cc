#include "records/history_commands.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "test_util.h"

namespace qv::records {
namespace {

using test::run_process;

const std::string kCmd = std::string(QV_BINARY_DIR) + "/tests/records/records_history_cmd";

// Reads a frame with nothing but the standard library of another language.
constexpr const char* kIndependentDecoder = R"(
import gzip, json, struct, sys
frame = sys.stdin.buffer.read()
assert frame[:4] == b"QVH1" and frame[4] == 1
(m,) = struct.unpack(">I", frame[5:9])
meta = json.loads(frame[9:9 + m])
assert meta["type"] == "binary_history" and meta["encoding"] == "gzip"
body = gzip.decompress(frame[9 + m:])
assert len(body) == meta["body_uncompressed_bytes"]
sys.stdout.buffer.write(body)
)";

TEST(HistoryCommands, EncodeThenDecode) {
  auto encoded = run_process({kCmd, "encode-history-sample"});
  ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
  EXPECT_TRUE(encoded.err.empty());
  ASSERT_TRUE(encoded.out.starts_with("QVH1"));

  auto decoded = run_process({kCmd, "decode-history-frame"}, encoded.out);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.out, json::dump(sample_history_payload()["history"]));
  EXPECT_TRUE(decoded.out.starts_with(R"([{"t":"user_message","session_id":"s1","text":"hello"},)"
                                      R"({"t":"chunk","session_id":"s1","kind":"text","data":"xxx)"));
  EXPECT_TRUE(decoded.out.ends_with(R"(xxx"},{"t":"turn_done","session_id":"s1"}])"));

  auto python = run_process({"/usr/bin/python3", "-c", kIndependentDecoder}, encoded.out);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, decoded.out);
}

TEST(HistoryCommands, DecodeFailures) {
  auto encoded = run_process({kCmd, "encode-history-sample"}).out;
  std::string bad_version = encoded;
  bad_version[4] = 2;
  struct Case {
    std::string input;
    std::string err;
  } cases[] = {
      {"", "error: failed to decode frame: binary history frame too short\n"},
      {"QVH1\x01", "error: failed to decode frame: binary history frame too short\n"},
      {R"({"t":"session_history"})", "error: failed to decode frame: bad binary history magic\n"},
      {bad_version, "error: failed to decode frame: unsupported binary history version 2\n"},
      {encoded.substr(0, encoded.size() - 10), "error: failed to decode frame: gunzip failed: unexpected end of file\n"},
      {encoded.substr(0, 20), "error: failed to decode frame: binary history metadata length exceeds frame size\n"},
  };
  for (const auto& c : cases) {
    auto r = run_process({kCmd, "decode-history-frame"}, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(HistoryCommands, WriteFailureIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  EXPECT_EQ(run_encode_history_sample(fds[1], err[1]), 1);
  ::close(fds[1]);
  ::close(err[1]);
  char buf[256] = {};
  ssize_t n = ::read(err[0], buf, sizeof buf - 1);
  ::close(err[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "error: failed to write frame: Broken pipe\n");
}

}  // namespace
}  // namespace qv::records
