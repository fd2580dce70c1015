// The runtime stages' rule for refused calls.
#include "codecperf/refusal.h"

#include <cstdio>

RefusalCount::RefusalCount(const char* stage, const char* who) : stage_(stage) {
  // Copies `who` into the fixed buffer, cut short at its size.
  std::snprintf(who_, sizeof who_, "%s", who);
}

// Counts one more refusal in a row: false below kEndAttempts, true once it is reached, after
// printing the line that ends the stage.
bool RefusalCount::Refused(const char* call, int code, const char* what, bool say_first) {
  // Only the first refusal of a streak is printed, and only when say_first.
  if (++in_a_row_ == 1 && say_first) std::printf("ERROR: %s%s error code %d; asked again\n", who_, call, code);
  if (in_a_row_ < kEndAttempts) return false;
  std::printf("ERROR: %s%s refused%s %d times in a row (%d); the %s ends\n", who_, call, what, in_a_row_, code, stage_);
  return true;
}
