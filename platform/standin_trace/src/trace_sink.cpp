/*
 * configure() parses the spec into the on switch and an output stream, and print() writes only to
 * that stream; close() fcloses only a file this sink opened.
 */
#include "standin_trace/trace_sink.h"

#include <cstdarg>

namespace standin {

bool TraceSink::configure(const std::string& spec) {
  // A file opened by an earlier spec is closed first, so each spec starts from a clean output.
  close();
  if (spec.empty() || spec == "0") {
    enable(false);
    return true;
  }
  enable(true);
  if (spec == "stderr") {
    out_ = stderr;
  } else if (spec != "1") {
    out_ = std::fopen(spec.c_str(), "a");
    // Only files opened here are owned, so stderr is never passed to fclose.
    own_out_ = out_ != nullptr;
    if (!out_) return false;
  }
  return true;
}

void TraceSink::close() {
  if (own_out_ && out_) std::fclose(out_);
  out_ = nullptr;
  own_out_ = false;
}

void TraceSink::stop_for_memory(const char* who) noexcept {
  // exchange turns the switch off and reports whether it was on, so the message is printed only
  // once.
  if (!on_.exchange(false, std::memory_order_relaxed)) return;
  std::fprintf(stderr, "%s: trace stopped: out of memory\n", who);
}

void TraceSink::print(const char* format, ...) {
  if (!out_) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(out_, format, args);
  va_end(args);
  std::fflush(out_);
}

}  // namespace standin
