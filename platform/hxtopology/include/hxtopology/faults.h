// The fault plan of the runtime stand-ins (HX_FAULTS), shared by the stand-in
// runtime and the system-management library. Internal to platform/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
  bool parse(const std::string& spec, std::string& err);
  void clear();
  bool active() const { return active_.load(std::memory_order_relaxed); }
  const std::string& spec() const { return spec_; }

  // Counts one call of `fn`; returns the code to fail it with, or 0.
  int on_call(const char* fn);
  // Counts one executed copy of `bytes`; returns true (and the 32-bit word
  // index) when this copy is to be corrupted.
  bool on_copy(size_t bytes, size_t& word);
  // Counts one executed kernel; returns the code to fail it with, or 0.
  int on_kernel();

 private:
  int default_code_;
  std::atomic<bool> active_{false};
  std::mutex mu_;
  std::string spec_;
  standin::NthCallFaults named_;
  uint64_t after_ = 0;
  int after_code_ = 0;
  bool after_set_ = false;
  uint64_t ops_ = 0;
  uint64_t corrupt_n_ = 0;
  bool corrupt_word_set_ = false;
  uint64_t corrupt_word_ = 0;
  uint64_t copies_ = 0;
  uint64_t kernel_n_ = 0;
  int kernel_code_ = 0;
  uint64_t kernels_ = 0;
};

}  // namespace hxcfg
