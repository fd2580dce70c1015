// hx_testing.h - in-process control of the stand-in runtime for tests.
//
// The same settings are read from the environment when the runtime starts
// (HX_TOPOLOGY, HX_FAULTS, HX_TRACE, HX_LAZY_ALLOC; README.md). These calls
// change them while a test runs. They are not meant to be called while other
// threads use the runtime.
#ifndef HX_TESTING_H
#define HX_TESTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hx/hx_runtime.h"

namespace hx::testing {

// Waits for all queued work, then re-reads HX_TOPOLOGY, HX_FAULTS, HX_TRACE
// and HX_LAZY_ALLOC from the environment. Live allocations stay valid.
// Returns hxErrorInitializationError when the topology file is bad or
// HX_LAZY_ALLOC is no size (the previous topology is kept).
HX_API hxError_t reload_configuration();

// Loads a topology file (empty path: the built-in default) or topology text.
// A file is read once per process: a path read before gives what it gave
// then (a test that changes a file writes it under a new name).
HX_API hxError_t load_topology_file(const std::string& path);
HX_API hxError_t load_topology_text(const std::string& text);

// Replaces the fault set (same syntax as HX_FAULTS; empty clears it) and
// resets every fault counter. Returns hxErrorInvalidValue on a syntax error
// (the fault set is then empty).
HX_API hxError_t set_faults(const std::string& spec);
HX_API void clear_faults();

// Allocations of at least `bytes` are backed lazily (0 switches it off).
HX_API void set_lazy_alloc_threshold(size_t bytes);

// Bytes of device memory (device and managed allocations) in use on `dev`.
HX_API size_t device_memory_in_use(int dev);

struct TraceRecord {
  uint64_t seq = 0;  // order of completion
  std::string op;    // "hxMalloc", "memcpy", "memset", "kernel", "hostfunc", "event", ...
  int device = -1;
  uint64_t stream = 0;  // 0: the device's default stream, else the stream's id (1, 2, ...)
  size_t bytes = 0;     // allocation, copy or memset size
  int kind = -1;        // copy kind
  dim3 grid{0, 0, 0};
  dim3 block{0, 0, 0};
  size_t shared_bytes = 0;
  std::string kernel;  // kernel name
  int status = 0;      // hxError_t of the operation
};

// Switches the in-memory trace on or off (HX_TRACE switches it on at start).
HX_API void enable_trace(bool on);
HX_API std::vector<TraceRecord> trace_records();
HX_API void clear_trace();

}  // namespace hx::testing

#endif  // HX_TESTING_H
