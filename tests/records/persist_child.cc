// Crash-test child: loads the store, checks that the loaded history is the
// expected prefix, then persists ever longer histories (40 times at most),
// printing the event count after each persist has returned. It never exits on
// its own: it waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "crash_events.h"
#include "records/record_load.h"

int main(int argc, char** argv) {
  using namespace qv::records;
  if (argc != 3) return 2;
  auto store = load_session_records(argv[1]);
  std::vector<qv::json::Json> events;
  if (auto record = store->get_session_record("crash")) events = std::move(record->events);
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != test::crash_event(i)) return 3;
  }
  std::mt19937 rng(static_cast<unsigned>(std::stoul(argv[2])));
  for (int round = 0; round < 40; ++round) {
    const size_t batch = 1 + rng() % 10;
    for (size_t k = 0; k < batch; ++k) events.push_back(test::crash_event(events.size()));
    store->persist_session_record_blocking(test::crash_session(events.size()), events, std::nullopt);
    std::string line = std::to_string(events.size()) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
  }
  for (;;) ::pause();
}
