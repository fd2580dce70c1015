// Waiting for an event with a bound, for tests that run on a loaded machine:
// the bound ends a broken run only, it is no guess of how long the event takes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testkit {

// True once `done()` holds; false when it still does not after `bound`.
// Looks again every millisecond at first, then less often (at most every 20 ms).
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds bound);

// poll_until, and a test failure naming `what` when the bound passes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound, const std::string& what);

}  // namespace testkit
