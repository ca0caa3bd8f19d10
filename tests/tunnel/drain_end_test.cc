// How a reader of the tunnel client's output ends: at the end of the output
// quietly, after a failed read with a warning that names the stream and the
// error. A folder opened for reading stands in for a stream whose reads fail.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "core/log_capture.h"
#include "proc/pipe.h"
#include "support/temp_dir.h"
#include "tunnel/tunnel_output.h"

namespace qv::tunnel {
namespace {

struct DrainEnd : ::testing::Test {
  OutputReaderContext context(const std::string& stream) {
    OutputReaderContext c;
    c.stream = stream;
    c.started_at = std::chrono::steady_clock::now();
    c.startup_lines = std::make_shared<std::atomic<std::uint64_t>>(0);
    c.address_pattern = compile_address_pattern();
    c.address_offered = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = async::make_channel<std::string>();
    c.address = std::move(tx);
    addresses = std::move(rx);
    if (stream == "stderr") c.stderr_tail = std::make_shared<StderrTail>();
    return c;
  }

  void drain(proc::UniqueFd fd, const std::string& stream) {
    rt.block_on(drain_cloudflared_output(proc::PipeReader(rt.executor(), std::move(fd)), context(stream)));
  }

  async::Runtime rt{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  async::Receiver<std::string> addresses;
  core::log::LogCapture logs{"debug"};
};

TEST_F(DrainEnd, AFailedReadIsWarnedNotTakenForTheEnd) {
  test_support::TempDir dir;
  for (const std::string stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    logs.clear();
    proc::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    drain(std::move(folder), stream);
    ASSERT_EQ(logs.lines().size(), 1u);
    const std::string line = logs.lines()[0];
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("cloudflared " + stream + " drain error"), std::string::npos) << line;
    EXPECT_NE(line.find("stream=" + stream), std::string::npos) << line;
    EXPECT_NE(line.find("Is a directory"), std::string::npos) << line;
  }
}

TEST_F(DrainEnd, TheEndOfTheOutputIsQuiet) {
  for (const std::string stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    logs.clear();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    proc::UniqueFd read_end(ends[0]);
    ASSERT_EQ(::write(ends[1], "INF hello\nno line end", 21), 21);
    ::close(ends[1]);
    drain(std::move(read_end), stream);
    EXPECT_TRUE(logs.contains("cloudflared " + stream + " drained")) << logs.lines().size();
    EXPECT_FALSE(logs.contains("drain error"));
  }
}

}  // namespace
}  // namespace qv::tunnel
