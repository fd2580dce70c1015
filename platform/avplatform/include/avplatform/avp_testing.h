// avp_testing.h - in-process control of the FFmpeg platform layer for tests.
// The same settings are read from AVP_FAULTS, AVP_FAULTS_FILE and AVP_TRACE
// when the layer is first used.
#pragma once

#include <string>
#include <vector>

#include "avplatform/avplatform.h"

namespace avp::testing {

// Replaces the fault set (AVP_FAULTS syntax; empty clears it) and resets every
// counter. Returns false on a syntax error (the fault set is then empty).
AVP_API bool setFaults(const std::string& spec);
AVP_API void clearFaults();

struct DeviceCounts {
  int created = 0;   // device contexts made for the card
  int released = 0;  // device contexts whose last reference went
};
AVP_API DeviceCounts deviceCounts(int card);
AVP_API void resetDeviceCounts();

AVP_API void enableTrace(bool on);
// One line per platform call: "<call> <subject> -> <result>".
AVP_API std::vector<std::string> traceLines();
AVP_API void clearTrace();

}  // namespace avp::testing
