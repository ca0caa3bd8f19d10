#include "service/daemon_log.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::service {
namespace {

using Lines = std::vector<std::string>;

TEST(DaemonLog, TheTailOfWhatTheLastRunWrote) {
  test_support::TempDir dir;
  const auto log = dir.path() / "daemon.log";
  EXPECT_EQ(daemon_log_size(log), 0u);
  EXPECT_EQ(daemon_log_tail(log, 0, 10), Lines{});

  const std::string earlier = "earlier run\n";
  const std::string latest = "one\r\n\ntwo\nthree\nfour";
  std::ofstream(log, std::ios::binary) << earlier << latest;
  EXPECT_EQ(daemon_log_size(log), earlier.size() + latest.size());
  struct Case {
    std::uintmax_t offset;
    std::size_t count;
    Lines tail;
  };
  for (const Case& c : {
           // From where the run began: empty lines left out, CR dropped, a last line without LF kept.
           Case{earlier.size(), 10, {"one", "two", "three", "four"}},
           Case{earlier.size(), 2, {"three", "four"}},
           // The file is shorter than the offset: it was replaced, so all of it.
           Case{1000, 10, {"earlier run", "one", "two", "three", "four"}},
           Case{0, 0, {}},
       }) {
    EXPECT_EQ(daemon_log_tail(log, c.offset, c.count), c.tail) << c.offset << " " << c.count;
  }
}

}  // namespace
}  // namespace qv::service
