// avp_testing.h - in-process control of the FFmpeg platform layer for tests.
//
// The same settings are read from the environment when the layer is first
// used (AVP_FAULTS, AVP_FAULTS_FILE, AVP_TRACE; README.md). These calls change
// them while a test runs.
#pragma once

#include <string>
#include <vector>

#include "avplatform/avplatform.h"

namespace avp::testing {

// Replaces the fault set (same syntax as AVP_FAULTS; empty clears it) and
// resets every fault counter. Returns AVERROR(EINVAL) on a syntax error (the
// fault set is then empty), else 0.
AVP_API int set_faults(const std::string& spec);
AVP_API void clear_faults();

struct DeviceCounts {
  int created = 0;   // device contexts made for the card
  int released = 0;  // device contexts whose last reference went
};
AVP_API DeviceCounts device_counts(int card);
AVP_API void reset_device_counts();

// Switches the in-memory trace on or off (AVP_TRACE switches it on at start).
AVP_API void enable_trace(bool on);
// One line per platform call: "<call> <subject> -> <result>".
AVP_API std::vector<std::string> trace_lines();
AVP_API void clear_trace();

}  // namespace avp::testing
