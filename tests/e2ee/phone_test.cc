// The test phone (tests/phone, Node) against the daemon's harness: each
// scenario is one run of the phone's suite.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

namespace {

class PhoneScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(PhoneScenario, Holds) {
  const std::string command = std::string("QV_E2EE_HARNESS='") + QV_E2EE_HARNESS + "' node '" + QV_SOURCE_DIR +
                              "/tests/phone/e2ee_suite.mjs' " + GetParam() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(E2ee, PhoneScenario,
                         ::testing::Values("vectors", "handshake", "outbound", "inbound", "refusals", "public_keys",
                                           "transport"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
