// The one shape of a timed test: warm-up (by the caller), clock start, passes
// (repeated for ever in endless mode, with a data check after each when asked),
// clock stop, final data check, release of the call's resources, rate.
#pragma once

#include <functional>

#include "bc_internal.h"
#include "resources.h"

namespace bandcheck {

// Wall clock (steady) or a pair of events on the null stream.
class Clock {
 public:
  explicit Clock(hxEvent_t start = nullptr, hxEvent_t end = nullptr) : start_ev_(start), end_ev_(end) {}
  bool start() {
    watch_.start();
    return !start_ev_ || ok(hxEventRecord(start_ev_, nullptr));
  }
  bool stop(double* seconds) {
    *seconds = watch_.seconds();
    if (!start_ev_) return true;
    float ms = 0;
    if (!ok(hxEventRecord(end_ev_, nullptr)) || !ok(hxEventSynchronize(end_ev_)) ||
        !ok(hxEventElapsedTime(&ms, start_ev_, end_ev_)))
      return false;
    *seconds = ms / 1000.0;
    return true;
  }

 private:
  hxEvent_t start_ev_;
  hxEvent_t end_ev_;
  Stopwatch watch_;
};

// 0 on success (seconds set), -1 on a runtime failure (a check that could not
// be made included), -2 on a failed check. `verify` is only called when
// `check` is set.
inline int run_passes(Clock& clock, bool endless, bool check, const std::function<bool()>& pass,
                      const std::function<Check()>& verify, double* seconds) {
  if (!clock.start()) return -1;
  do {
    if (!pass()) return -1;
    if (endless && check) {
      if (const Check c = verify(); c != Check::kHolds) return static_cast<int>(c);
    }
  } while (endless);
  if (!clock.stop(seconds)) return -1;
  if (check) return static_cast<int>(verify());
  return 0;
}

// Timed passes on `clock`, then the rate of `bytes` moved `factor` times per
// pass, once the call's resources are released: kMismatch for a failed check,
// kRuntimeFailure for a failed runtime call.
inline float timed(Clock clock, bool endless, bool check, const std::function<bool()>& pass,
                   const std::function<Check()>& verify, Resources& res, uint64_t bytes, double factor) {
  double seconds = 0;
  const int status = run_passes(clock, endless, check, pass, verify, &seconds);
  if (status == -2) return kMismatch;
  if (status != 0 || !res.release()) return kRuntimeFailure;
  return rate(bytes, seconds, factor);
}

// The same without a data check.
inline float timed(Clock clock, bool endless, const std::function<bool()>& pass, Resources& res, uint64_t bytes,
                   double factor) {
  return timed(
      clock, endless, false, pass, [] { return Check::kHolds; }, res, bytes, factor);
}

}  // namespace bandcheck
