// The runtime's internal interface to the engine library (libhxvideo): the
// fault gate, the last error, the trace, the current device, the allocation
// table and stream tasks. Exported by libhxruntime for that library only; not
// installed, not part of the public headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "hx/hx_runtime.h"

namespace hxrt::port {

// Fault gate and initialisation check of an exported call named `fn`
// (HX_FAULTS items name it); hxSuccess or the code to fail with. A refusal
// is recorded in the trace under `traced_as` (null: `fn`).
HX_API hxError_t gate(const char* fn, const char* traced_as = nullptr);
// Stores a failure as the calling thread's last error; returns it.
HX_API hxError_t fail(hxError_t e) noexcept;
// The calling thread's current device (hxErrorInvalidDevice when out of range).
HX_API hxError_t current_device(int& dev);
HX_API int device_count();

HX_API bool trace_on() noexcept;
// One trace record: op, device, bytes, status.
HX_API void trace(const char* op, int dev, size_t bytes, int status) noexcept;

enum class MemKind { Device = 0, Host = 1, Managed = 2 };
struct Allocation {
  MemKind kind = MemKind::Device;
  int device = 0;
  uintptr_t base = 0;
  size_t size = 0;  // bytes the caller asked for
};
// The live allocation that holds address `p`; false for memory the runtime
// did not allocate.
HX_API bool find_allocation(const void* p, Allocation& out);

// Allocates `bytes` of `kind` memory on device `dev` (counted as the
// runtime's own allocations are); release with release().
HX_API hxError_t allocate(void** p, size_t bytes, MemKind kind, int dev);
HX_API hxError_t release(void* p, MemKind kind);

// Queues `fn` on the stream (null: the current device's default stream); its
// non-zero result becomes the stream's pending error, returned by the next
// hxStreamSynchronize. `op` names it in the trace. A task that cannot be
// queued (hxErrorMemoryAllocation: no memory for it) never runs.
HX_API hxError_t enqueue(hxStream_t stream, std::function<int()> fn, const char* op);

}  // namespace hxrt::port
