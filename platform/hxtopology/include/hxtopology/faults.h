// The fault plan of the runtime stand-ins (HX_FAULTS), shared by the stand-in
// runtime and the system-management library. Internal to platform/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "standin_trace/nth_call.h"

namespace hxcfg {

// Fault injection. Items separated by ';' (blanks ignored):
//   <function>:<n>[:<code>]   the n-th call of the named function fails
//   after:<n>[:<code>]        every gated call after the first n fails
//   corrupt:<n>[:<word>]      the n-th executed copy gets one 32-bit word of its
//                             destination inverted (default: the middle word)
//   kernel:<n>[:<code>]       the n-th executed kernel fails on its stream
// Counts start at 1. The default code is `default_code`. An item that could
// never fire (code 0, a call name no stand-in has registered, see
// gated_calls.h) is a parse error.
class Faults {
 public:
  explicit Faults(int default_code) : default_code_(default_code) {}
  // Replaces the items (and restarts every count). On an error the set is
  // empty.
  bool parse(const std::string& spec, std::string& err);
  void clear();
  bool active() const { return active_.load(std::memory_order_relaxed); }
  const std::string& spec() const { return plan_.spec; }

  // Counts one call of `fn`; returns the code to fail it with, or 0.
  int on_call(const char* fn);
  // Counts one executed copy of `bytes`; returns true (and the 32-bit word
  // index) when this copy is to be corrupted.
  bool on_copy(size_t bytes, size_t& word);
  // Counts one executed kernel; returns the code to fail it with, or 0.
  int on_kernel();

 private:
  // An "n-th of a kind" item and the count run against it.
  struct Nth {
    uint64_t n = 0;  // 0: no such item
    int code = 0;
    uint64_t seen = 0;
  };
  // The items in force and the counts run against them; a default-made Plan
  // is the empty set.
  struct Plan {
    std::string spec;
    standin::NthCallFaults named;          // <function>:<n>[:<code>]
    Nth after;                             // after:<n>[:<code>], counting every gated call
    Nth corrupt;                           // corrupt:<n>[:<word>], counting every executed copy
    std::optional<uint64_t> corrupt_word;  // the word it inverts (unset: the middle one)
    Nth kernel;                            // kernel:<n>[:<code>], counting every executed kernel
  };

  int default_code_;
  std::atomic<bool> active_{false};
  std::mutex mu_;
  Plan plan_;
};

}  // namespace hxcfg
