// The runtime's internal interface to the engine library (engine_port.h).
#include "engine_port.h"

#include "runtime_internal.h"

namespace hxrt::port {

// Initialisation and fault checks stay in the runtime; the engine library only forwards its call
// name.
hxError_t gate(const char* fn, const char* traced_as) { return rt().gate(fn, traced_as); }

hxError_t fail(hxError_t e) noexcept { return hxrt::fail(e); }

hxError_t current_device(int& dev) { return rt().config.current_device(dev); }

int device_count() {
  auto t = rt().config.topology();
  // With no topology in force this reports zero devices instead of failing.
  return t ? t->devices() : 0;
}

bool trace_on() noexcept {
  try {
    return rt().trace.on();
  } catch (...) {
    return false;  // no runtime to be had: nothing to trace into
  }
}

// Every failure, including no runtime at all, is swallowed: a trace record can never make an
// engine call fail.
void trace(const char* op, int dev, size_t bytes, int status) noexcept {
  try {
    trace_call(rt(), op, dev, bytes, static_cast<hxError_t>(status));
  } catch (...) {
  }
}

bool find_allocation(const void* p, Allocation& out) {
  hxrt::Allocation a;
  uintptr_t base = 0;
  if (!rt().memory.find_allocation(p, base, a)) return false;
  // Any type other than Host or Managed is reported as Device memory.
  out.kind = a.type == hxrt::Allocation::Host      ? MemKind::Host
             : a.type == hxrt::Allocation::Managed ? MemKind::Managed
                                                   : MemKind::Device;
  out.device = a.device;
  out.base = base;
  out.size = a.bytes;
  return true;
}

hxError_t allocate(void** p, size_t bytes, MemKind kind, int dev) {
  const auto type = kind == MemKind::Host      ? hxrt::Allocation::Host
                    : kind == MemKind::Managed ? hxrt::Allocation::Managed
                                               : hxrt::Allocation::Device;
  return rt().memory.allocate(p, bytes, type, dev);
}

// Only a host/non-host flag reaches the runtime, so Managed and Device memory take the same
// release path.
hxError_t release(void* p, MemKind kind) { return rt().memory.release(p, kind == MemKind::Host); }

hxError_t enqueue(hxStream_t stream, std::function<int()> fn, const char* op) {
  try {
    Runtime& R = rt();
    std::shared_ptr<Stream> s;
    // A bad stream handle is returned as it is, without going through fail.
    if (hxError_t e = R.resolve(stream, s)) return e;
    Task t;
    t.fn = std::move(fn);
    if (R.trace.on()) {
      t.traced = true;
      // The record carries no device and no byte count; it is marked traced so the stream can
      // finish it when the task runs.
      t.rec = record(op, -1, 0);
    }
    return R.streams.enqueue(*s, std::move(t));
  } catch (const std::bad_alloc&) {
    return hxErrorMemoryAllocation;  // not queued: it never runs
  }
}

}  // namespace hxrt::port
