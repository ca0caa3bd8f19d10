// What letting a stranger in costs at the cap, where each newcomer closes
// one: the pool full of upgraded sockets, one from each address, and a
// newcomer from an address not seen among the last many (as a flood from
// ever new addresses brings them), its upgrade then answered; the check for
// room included, as the server makes it. The pool's clock reads the steady
// clock as it would, and moves on by a second each time it has been read
// as many times as the cap, so that the one to close has had its second
// (whatever the pool counts that second as). Per newcomer, for room for 512
// and 1,024.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "local/unauthenticated_sockets.h"

namespace qv::local {
namespace {

// A newcomer let in as the server lets it in: decided at once; where there
// is room for it, in the step that counts it; or after the check for room
// before an accept.
template <class Pool, class Strand>
UnauthenticatedSockets::Ticket let_in(Pool& pool, const Strand& strand, const std::string& address) {
  if constexpr (requires { pool.admit(strand, address); }) {
    auto entry = pool.admit(strand, address);
    if (entry.ticket.held()) return std::move(entry.ticket);
  } else if constexpr (requires { pool.enter_if_room(strand, address); }) {
    if (auto ticket = pool.enter_if_room(strand, address)) return std::move(*ticket);
  } else if constexpr (requires { pool.until_room(); }) {
    benchmark::DoNotOptimize(pool.until_room());
  }
  return pool.enter(strand, address);
}

void BM_EnterAtTheCap(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context io;
  const auto strand = boost::asio::make_strand(io);
  auto now = UnauthenticatedSockets::Clock::now();
  const auto step = std::chrono::duration_cast<UnauthenticatedSockets::Clock::duration>(std::chrono::seconds(1)) / cap;
  UnauthenticatedSockets pool(cap, std::size_t{16} << 20, std::chrono::seconds(1), [&now, step] {
    benchmark::DoNotOptimize(UnauthenticatedSockets::Clock::now());
    return now += step;
  });
  // Addresses come back only after many times the cap have come since.
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < 64 * cap; ++i) {
    addresses.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                        std::to_string(i & 255));
  }
  // Those a newcomer displaced are let go of well after.
  std::vector<UnauthenticatedSockets::Ticket> held(2 * cap);
  std::size_t next = 0;
  const auto newcomer = [&] {
    auto ticket = let_in(pool, strand, addresses[next % addresses.size()]);
    ticket.show(Shown::Socket);
    held[next % held.size()] = std::move(ticket);
    if (++next % 1024 == 0) io.poll();  // the closes, posted to the strand
  };
  while (pool.size() < cap) newcomer();
  for (auto _ : state) newcomer();
  io.poll();
}
BENCHMARK(BM_EnterAtTheCap)->Name("EnterAtTheCap")->Arg(512)->Arg(1024);

// What a newcomer costs at the cap when one address floods: the room full of
// that address's sockets, all within their moment (the clock stands still),
// and a newcomer from it, decided and let go of, its line left as it came.
// Per newcomer, for room for 512 and 1,024.
template <class Pool, class Strand>
void decide_once(Pool& pool, const Strand& strand, const std::string& address) {
  if constexpr (requires { pool.admit(strand, address); }) {
    auto entry = pool.admit(strand, address);
    benchmark::DoNotOptimize(entry);
  } else {
    auto ticket = pool.enter_if_room(strand, address);
    benchmark::DoNotOptimize(ticket);
  }
}

void BM_OneAddressAtTheCap(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  boost::asio::io_context io;
  const auto strand = boost::asio::make_strand(io);
  const auto now = UnauthenticatedSockets::Clock::now();
  UnauthenticatedSockets pool(cap, std::size_t{16} << 20, std::chrono::seconds(1), [now] { return now; });
  const std::string address = "10.0.0.1";
  std::vector<UnauthenticatedSockets::Ticket> held;
  while (pool.size() < cap) held.push_back(pool.enter(strand, address));
  for (auto _ : state) decide_once(pool, strand, address);
  io.poll();
}
BENCHMARK(BM_OneAddressAtTheCap)->Name("OneAddressAtTheCap")->Arg(512)->Arg(1024);

}  // namespace
}  // namespace qv::local

BENCHMARK_MAIN();
