// Who keeps a place among the strangers while others flood the local
// server (tests/local/local_admission.mjs). The server runs in this process
// so that each loopback address can count as a host of its own: the server
// itself counts all of loopback as one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "local/in_process_server.h"
#include "support/node_script.h"

namespace qv::local {
namespace {

// What a connection counts under among strangers: its address, as the
// tests of many hosts need, or the server's own (all of loopback one).
// Or as the server counts, but for the phones' own addresses (127.0.0.2 to
// 127.0.0.4), which stand for phones elsewhere on the network.
enum class Sources { EachAddress, AsTheServerCounts, LoopbackButThePhones };

class LocalAdmission : public ::testing::Test {
 protected:
  static constexpr std::size_t kCap = 64;

  // The scenario named first in `args`, against a server with `limits` and
  // room for kCap strangers.
  void run_scenario(std::vector<std::string> args, LocalServerLimits limits = LocalServerLimits(),
                    Sources sources = Sources::EachAddress) {
    limits.unauthenticated_sockets = kCap;
    InProcessServer server(limits);
    if (sources == Sources::EachAddress) {
      server.router->sockets.source_of = [](const boost::asio::ip::address& address) { return address.to_string(); };
    } else if (sources == Sources::LoopbackButThePhones) {
      server.router->sockets.source_of = [](const boost::asio::ip::address& address) {
        const std::string text = address.to_string();
        const bool phone = text == "127.0.0.2" || text == "127.0.0.3" || text == "127.0.0.4";
        return phone ? text : stranger_source(address);
      };
    }
    server.serve();
    const auto moment = std::chrono::duration_cast<std::chrono::milliseconds>(limits.moment);
    test_support::EnvVars env = server.devices().env();
    env.insert(env.end(), {{"QV_PORT", std::to_string(server.port)},
                           {"QV_CAP", std::to_string(kCap)},
                           {"QV_MOMENT_MS", std::to_string(moment.count())},
                           {"QV_HOME", server.home().string()}});
    auto ran = test_support::run_node_script("tests/local/local_admission.mjs", std::move(args), env);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  }
};

// Strangers from a few more addresses than there is room for, reopened as
// they are closed: an enrolled phone pausing 400 ms before each step of its
// admission is admitted 20 times of 20.
TEST_F(LocalAdmission, ASlowEnrolledPhoneIsAdmittedWhileStrangersFromManyAddressesFloodIn) {
  run_scenario({"slowPhonesUnderFlood"});
}

// Silent connections make room before a socket whose upgrade was accepted,
// and silent "/pair" sockets before a phone whose handshake was answered.
TEST_F(LocalAdmission, APhoneOutlastsFloodsOfStrangersThatShowedLessAtEachStep) {
  run_scenario({"phoneOutlastsFloodsAtEachStep"});
}

TEST_F(LocalAdmission, AFloodFromOneAddressDisplacesItsOwnAndEveryPhoneFromAnotherIsServed) {
  run_scenario({"floodFromOneAddress"});
}

// Sockets whose upgrade was answered and that stay silent, reopened as they
// are closed, from one address and then from one /24: a plaintext phone, an
// enrolled phone pausing 400 ms before each step and a pairing claim each
// get in 20 times of 20 on their first connection.
TEST_F(LocalAdmission, UpgradedStrangersFromOneAddressDisplaceOnlyTheirOwn) {
  run_scenario({"upgradedFloodFromOneAddress"});
}

TEST_F(LocalAdmission, UpgradedStrangersFromOneSubnetDisplaceOnlyTheirOwn) {
  run_scenario({"upgradedFloodFromOneSubnet"});
}

// One stranger from each of many more sources than there is room for, each
// reopened as it is closed, sockets whose upgrade was answered and then
// silent connections: an enrolled phone pausing 400 ms before each step gets
// in 20 times of 20 on its first connection.
TEST_F(LocalAdmission, ASlowEnrolledPhoneGetsInAtOnceAgainstStrangersFromManySources) {
  run_scenario({"slowPhoneAgainstManySources"});
}

// A phone's first connection, that sends nothing, is pushed out by one
// connection from a fresh address once it has had its moment, while
// strangers from as many addresses as there is room for, less one, hold the
// rest and come back from their own addresses as they are closed: the
// phone's next tries, made every half moment, get in, all but at most the
// first two. A plaintext phone, an enrolled phone and a pairing claim alike.
class PushedOutOnce : public LocalAdmission, public ::testing::WithParamInterface<const char*> {};

TEST_P(PushedOutOnce, APhonePushedOutOnceGetsInOnItsNextTries) { run_scenario({"pushedOutOnce", GetParam()}); }

INSTANTIATE_TEST_SUITE_P(Phones, PushedOutOnce, ::testing::Values("plaintext", "enrolled", "pairing"),
                         [](const auto& kind) { return std::string(kind.param); });

// Silent upgraded strangers, one per address, every closed one opened again
// from an address never seen (local_admission.mjs has the floods): with
// each phone's address pushed out once before it tries; from as many
// addresses as there is room for and ten spare, back at once and 100 ms
// late; with a stranger more on each of the phones' connections; and the
// spare flood from loopback, which the server counts as one address, the
// phones' own. A plaintext phone, an enrolled phone pausing 400 ms before
// each step and a pairing claim, side by side, each get in 20 times in a
// row, all but at most the first two.
struct Flood {
  const char* name;
  Sources sources;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class PhonesUnderFlood : public LocalAdmission, public ::testing::WithParamInterface<Flood> {};

TEST_P(PhonesUnderFlood, EveryKindOfPhoneGetsInUnderAFloodFromAddressesNeverSeenBefore) {
  run_scenario({"phonesUnderFlood", GetParam().name}, LocalServerLimits(), GetParam().sources);
}

INSTANTIATE_TEST_SUITE_P(Floods, PhonesUnderFlood,
                         ::testing::Values(Flood{"pushedOut", Sources::EachAddress},
                                           Flood{"spare", Sources::EachAddress},
                                           Flood{"spareLate", Sources::EachAddress},
                                           Flood{"strikes", Sources::EachAddress},
                                           Flood{"spare", Sources::AsTheServerCounts}),
                         [](const auto& flood) {
                           return std::string(flood.param.name) +
                                  (flood.param.sources == Sources::EachAddress ? "" : "FromThePhonesOwnAddress");
                         });

// The server takes connections as fast as they come and decides each at
// once (local_admission.mjs has the floods): a room filled from a /24, two
// connections from each address kept alive with requests without a
// credential, then connections from one more address as fast as they can
// come; one address opening connections as fast as it can; and the same
// from loopback's many addresses, one address to the server, with the
// phones elsewhere. A plaintext phone, an enrolled phone pausing 400 ms
// before each step and a pairing claim, side by side, are each served on
// every one of ten tries in a row, none waiting more than 2 s.
class PhonesUnderFastFlood : public LocalAdmission, public ::testing::WithParamInterface<Flood> {};

TEST_P(PhonesUnderFastFlood, EveryKindOfPhoneIsServedAtOnce) {
  run_scenario({"phonesUnderFastFlood", GetParam().name}, LocalServerLimits(), GetParam().sources);
}

INSTANTIATE_TEST_SUITE_P(Floods, PhonesUnderFastFlood,
                         ::testing::Values(Flood{"keptAliveFill", Sources::EachAddress},
                                           Flood{"oneAddress", Sources::EachAddress},
                                           Flood{"loopback", Sources::LoopbackButThePhones}),
                         [](const auto& flood) { return std::string(flood.param.name); });

}  // namespace
}  // namespace qv::local
