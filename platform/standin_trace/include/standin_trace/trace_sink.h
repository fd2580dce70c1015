// Where a stand-in's operation trace goes, set by one variable's text:
//   "" or "0"   off
//   "1"         on (the caller keeps its records in memory)
//   "stderr"    on, and one line per operation on standard error
//   <path>      on, and one line per operation appended to that file
// Not locked: the owner serialises configure(), print() and close().
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

namespace standin {

class TraceSink {
 public:
  TraceSink() = default;
  TraceSink(const TraceSink&) = delete;
  TraceSink& operator=(const TraceSink&) = delete;
  ~TraceSink() { close(); }

  // Applies the text above (closing a file opened before). Returns false when
  // a file could not be opened: the trace is on, without its lines.
  bool configure(const std::string& spec);
  // Stops printing (closes an owned file); the on/off switch stays.
  void close();

  // Stops the trace (its records and its lines) when memory for it cannot be
  // had, and says so once on standard error: "<who>: trace stopped: out of
  // memory". The run goes on without it.
  void stop_for_memory(const char* who) noexcept;

  bool on() const { return on_.load(std::memory_order_relaxed); }
  void enable(bool v) { on_.store(v, std::memory_order_relaxed); }
  bool printing() const { return out_ != nullptr; }
  // One line, flushed at once; nothing when there is no place to print.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::atomic<bool> on_{false};
  FILE* out_ = nullptr;
  bool own_out_ = false;
};

}  // namespace standin
