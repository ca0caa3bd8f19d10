// Waits for something another process or thread brings about: looks every
// 20 ms, and gives up after a minute (a bound for a busy machine, not a
// measure).
#pragma once

#include <chrono>
#include <thread>

namespace qv::test_support {

template <class Done>
bool wait_until(Done done) {
  for (int look = 0; look < 3000; ++look) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace qv::test_support
