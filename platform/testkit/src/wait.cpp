/*
 * Polls a predicate, with sleeps that grow up to a cap, until it holds or the bound passes.
 * wait_for adds a nonfatal gtest failure that names the event.
 */
#include "testkit/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace testkit {

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause(1000);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    // Sleeps run 1, 2, 4, 8, 16, then 20 ms each.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound, const std::string& what) {
  if (poll_until(done, bound)) return true;
  ADD_FAILURE() << "waited " << bound.count() << " ms for " << what;
  return false;
}

}  // namespace testkit
