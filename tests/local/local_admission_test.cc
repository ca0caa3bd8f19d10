// Who keeps a place among the strangers while others flood the local
// server (tests/local/local_admission.mjs). The server runs in this process
// so that each loopback address can count as a host of its own: the server
// itself counts all of loopback as one.
#include <gtest/gtest.h>

#include "local/in_process_server.h"
#include "support/node_script.h"

namespace qv::local {
namespace {

class LocalAdmission : public ::testing::Test {
 protected:
  static constexpr std::size_t kCap = 64;

  void run_scenario(const std::string& name) {
    LocalServerLimits limits;
    limits.unauthenticated_sockets = kCap;
    InProcessServer server(limits);
    server.router->sockets.source_of = [](const boost::asio::ip::address& address) { return address.to_string(); };
    server.serve();
    test_support::EnvVars env = server.devices().env();
    env.insert(env.end(), {{"QV_PORT", std::to_string(server.port)},
                           {"QV_CAP", std::to_string(kCap)},
                           {"QV_HOME", server.home().string()}});
    auto ran = test_support::run_node_script("tests/local/local_admission.mjs", {name}, env);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  }
};

// Strangers from a few more addresses than there is room for, reopened as
// they are closed: an enrolled phone pausing 400 ms before each step of its
// admission is admitted 20 times of 20.
TEST_F(LocalAdmission, ASlowEnrolledPhoneIsAdmittedWhileStrangersFromManyAddressesFloodIn) {
  run_scenario("slowPhonesUnderFlood");
}

// Silent connections make room before a socket whose upgrade was accepted,
// and silent "/pair" sockets before a phone whose handshake was answered.
TEST_F(LocalAdmission, APhoneOutlastsFloodsOfStrangersThatShowedLessAtEachStep) {
  run_scenario("phoneOutlastsFloodsAtEachStep");
}

TEST_F(LocalAdmission, AFloodFromOneAddressDisplacesItsOwnAndEveryPhoneFromAnotherIsServed) {
  run_scenario("floodFromOneAddress");
}

// Sockets whose upgrade was answered and that stay silent, reopened as they
// are closed, from one address and then from one /24: a plaintext phone, an
// enrolled phone pausing 400 ms before each step and a pairing claim each
// get in 20 times of 20 on their first connection.
TEST_F(LocalAdmission, UpgradedStrangersFromOneAddressDisplaceOnlyTheirOwn) {
  run_scenario("upgradedFloodFromOneAddress");
}

TEST_F(LocalAdmission, UpgradedStrangersFromOneSubnetDisplaceOnlyTheirOwn) {
  run_scenario("upgradedFloodFromOneSubnet");
}

// One stranger from each of many more sources than there is room for, each
// reopened as it is closed, sockets whose upgrade was answered and then
// silent connections: an enrolled phone pausing 400 ms before each step gets
// in 20 times of 20 on its first connection.
TEST_F(LocalAdmission, ASlowEnrolledPhoneGetsInAtOnceAgainstStrangersFromManySources) {
  run_scenario("slowPhoneAgainstManySources");
}

}  // namespace
}  // namespace qv::local
