// Shared by the device-memory tests and the per-architecture read sweeps.
#pragma once

#include <functional>

#include "resources.h"

namespace bandcheck {

// Rate of a finished device-memory test, or -1 for a failed one.
float hbm_finish(int status, Resources& res, uint64_t bytes, double seconds, double factor);
// Timed passes on the steady clock; 0, or -1 on a runtime failure.
int hbm_passes(bool endless, const std::function<bool()>& pass, double* seconds);

}  // namespace bandcheck
