// The runtime stand-in: devices from the topology, memory accounted per
// device, one FIFO worker thread per stream, kernels over a shared pool,
// modules loaded from memory, fault injection and an operation trace.
//
// This file holds the whole runtime object (its parts composed, reading the
// environment, the fault gate, shutdown); the device and error calls are in
// devices.cpp. The parts: configuration in config.cpp; streams and events in
// stream_engine.cpp (their calls in streams.cpp); memory, copies and memsets
// in memory.cpp; the kernel registries, modules and launches in kernels.cpp
// over the pool of kernel_pool.cpp; the test API in testing.cpp.
#include "runtime_internal.h"

namespace hxrt {
namespace {

// The calls HX_FAULTS items may name (each runs through hxrt::entry).
const hxcfg::GatedCalls kGatedCalls{kGatedCallNames};

}  // namespace

thread_local int t_device = 0;
thread_local hxError_t t_lastError = hxSuccess;
thread_local const Stream* t_workerOf = nullptr;
thread_local CallConfig t_configs[kMaxCallConfigs];
thread_local size_t t_configCount = 0;
thread_local hxError_t* t_callStatus = nullptr;

Runtime::Runtime() : faults(hxErrorUnknown) {
  pool.start();
  // A configuration that runs out of memory fails the construction (the call
  // that tried answers hxErrorMemoryAllocation, the next one tries again):
  // the pool's threads are joined first.
  try {
    configure_from_env(true);
  } catch (...) {
    pool.stop();
    throw;
  }
}

hxError_t Runtime::configure_from_env(bool first) {
  std::string err;
  auto topo = std::make_shared<hxcfg::Topology>();
  const std::string path = hxcfg::topology_path_from_env();
  bool ok = hxcfg::load_topology_file(path, *topo, err);
  if (!ok) std::fprintf(stderr, "hxruntime: %s\n", err.c_str());
  // An HX_LAZY_ALLOC that is no size is as fatal as a bad topology: the run
  // would back every allocation in full instead.
  bool lazy_set = false;
  uint64_t lazy = 0;
  std::string lerr;
  if (!hxcfg::lazy_threshold_from_env(lazy_set, lazy, lerr)) {
    std::fprintf(stderr, "hxruntime: %s\n", lerr.c_str());
    ok = false;
  }
  // A fault set that does not parse (or could never fire) is as fatal as a bad
  // topology: a mistyped fault test must not pass as an ordinary run.
  std::string ferr;
  const bool faults_ok = faults.parse(hxcfg::env_or(hxcfg::kFaultsEnv), ferr);
  if (!faults_ok) {
    std::fprintf(stderr, "hxruntime: %s: %s\n", hxcfg::kFaultsEnv, ferr.c_str());
    faults.clear();
  }
  trace.configure(hxcfg::env_or(hxcfg::kTraceEnv));
  return config.apply(ok ? std::move(topo) : nullptr, first, faults_ok);
}

hxError_t Runtime::gate(const char* fn, const char* traced_as) {
  if (down.load(std::memory_order_acquire)) return hxErrorInitializationError;
  hxError_t e = static_cast<hxError_t>(faults.on_call(fn));
  if (!e && config.init_error()) e = hxErrorInitializationError;
  // A refused call never reaches the record it would have made: the trace
  // shows it here, with its code, so a failed run's trace says what failed.
  if (e) trace_call(*this, traced_as ? traced_as : fn, t_device, 0, e);
  return e;
}

hxError_t Runtime::resolve(hxStream_t h, std::shared_ptr<Stream>& out) {
  if (!h) {
    int dev = 0;
    if (hxError_t e = config.current_device(dev)) return e;
    out = streams.default_stream(dev);
    if (out) return hxSuccess;
    return down.load() ? hxErrorInitializationError : hxErrorMemoryAllocation;
  }
  return streams.find(h, out);
}

void Runtime::shutdown() {
  if (down.exchange(true)) return;
  streams.shutdown();
  pool.stop();
  trace.shutdown();
}

// Never destroyed: libraries unregister their kernels at unload, which may
// come after every static destructor. Threads are joined by the unload hook.
std::atomic<Runtime*> g_runtime{nullptr};

Runtime& rt() {
  static Runtime* r = [] {
    auto* created = new Runtime;
    g_runtime.store(created, std::memory_order_release);
    return created;
  }();
  return *r;
}

// At unload (or process exit, after every library that depends on this one):
// finish queued work and join every worker thread. A runtime never used is
// not created here.
__attribute__((destructor)) void runtime_unload() {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) r->shutdown();
}

TraceRecord record(const char* op, int dev, size_t bytes, int kind) noexcept {
  TraceRecord r;
  try {
    r.op = op;
  } catch (const std::bad_alloc&) {
    rt().trace.out_of_memory();
  }
  r.device = dev;
  r.bytes = bytes;
  r.kind = kind;
  return r;
}

void trace_call(Runtime& R, const char* op, int dev, size_t bytes, hxError_t status) noexcept {
  if (!R.trace.on()) return;
  TraceRecord r = record(op, dev, bytes);
  r.status = status;
  R.trace.add(std::move(r));
}

}  // namespace hxrt
