// The runtime stand-in: devices from the topology, memory accounted per
// device, one FIFO worker thread per stream, kernels over a shared pool,
// modules loaded from memory, fault injection and an operation trace.
//
// This file holds the whole runtime object (its parts composed, reading the
// environment, the fault gate, shutdown) and the device and error calls. The
// parts: configuration in config.cpp; streams and events in stream_engine.cpp
// (their calls in streams.cpp); memory, copies and memsets in memory.cpp;
// the kernel registries, modules and launches in kernels.cpp over the pool of
// kernel_pool.cpp; the test API in testing.cpp.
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
  const bool ok = hxcfg::load_topology_file(path, *topo, err);
  if (!ok) std::fprintf(stderr, "hxruntime: %s\n", err.c_str());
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

using hxrt::fail;
using hxrt::rt;

extern "C" {

// ---- initialisation, devices -------------------------------------------------

hxError_t hxInit(unsigned int flags) {
  return hxrt::entry("hxInit", [&] { return fail(flags ? hxErrorInvalidValue : hxSuccess); });
}

hxError_t hxGetDeviceCount(int* count) {
  return hxrt::entry("hxGetDeviceCount", [&](hxrt::Runtime& R) {
    if (!count) return fail(hxErrorInvalidValue);
    *count = R.config.topology()->devices();
    return hxSuccess;
  });
}

hxError_t hxSetDevice(int dev) {
  return hxrt::entry("hxSetDevice", [&](hxrt::Runtime& R) {
    if (dev < 0 || dev >= R.config.topology()->devices()) return fail(hxErrorInvalidDevice);
    hxrt::t_device = dev;
    return hxSuccess;
  });
}

hxError_t hxGetDevice(int* dev) {
  return hxrt::entry("hxGetDevice", [&] {
    if (!dev) return fail(hxErrorInvalidValue);
    *dev = hxrt::t_device;
    return hxSuccess;
  });
}

hxError_t hxGetSubDeviceCount(int dev, int* dies) {
  return hxrt::entry("hxGetSubDeviceCount", [&](hxrt::Runtime& R) {
    auto t = R.config.topology();
    if (!dies) return fail(hxErrorInvalidValue);
    if (dev < 0 || dev >= t->devices()) return fail(hxErrorInvalidDevice);
    *dies = t->dies;
    return hxSuccess;
  });
}

hxError_t hxSetSubDevice(int dev, int die, int dies) {
  return hxrt::entry("hxSetSubDevice", [&](hxrt::Runtime& R) {
    auto t = R.config.topology();
    if (dev < 0 || dev >= t->devices()) return fail(hxErrorInvalidDevice);
    if (dies != t->dies) return fail(hxErrorInvalidValue);
    if (die < -1 || die >= t->dies) return fail(hxErrorInvalidDevice);
    hxrt::t_device = t->card_of(dev) * t->dies + (die < 0 ? 0 : die);
    return hxSuccess;
  });
}

hxError_t hxDeviceSynchronize(void) {
  return hxrt::entry("hxDeviceSynchronize", [&](hxrt::Runtime& R) {
    int dev = 0;
    if (hxError_t e = R.config.current_device(dev)) return fail(e);
    return fail(static_cast<hxError_t>(R.streams.drain_all(dev, false)));
  });
}

hxError_t hxDeviceCanAccessPeer(int* canAccess, int dev, int peer) {
  return hxrt::entry("hxDeviceCanAccessPeer", [&](hxrt::Runtime& R) {
    auto t = R.config.topology();
    if (!canAccess) return fail(hxErrorInvalidValue);
    if (dev < 0 || dev >= t->devices() || peer < 0 || peer >= t->devices()) return fail(hxErrorInvalidDevice);
    *canAccess = (dev != peer && t->pair(dev, peer).present && t->pair(dev, peer).peer) ? 1 : 0;
    return hxSuccess;
  });
}

hxError_t hxExtGetLinkTypeAndHopCount(int devA, int devB, uint32_t* linkType, uint32_t* hopCount) {
  return hxrt::entry("hxExtGetLinkTypeAndHopCount", [&](hxrt::Runtime& R) {
    auto t = R.config.topology();
    if (!linkType || !hopCount) return fail(hxErrorInvalidValue);
    if (devA < 0 || devA >= t->devices() || devB < 0 || devB >= t->devices()) return fail(hxErrorInvalidDevice);
    if (devA == devB) return fail(hxErrorInvalidValue);
    const hxcfg::PairLink& p = t->pair(devA, devB);
    if (!p.present) return fail(hxErrorNoKernelLink);
    *linkType = p.type;
    *hopCount = p.hops;
    return hxSuccess;
  });
}

// ---- errors ---------------------------------------------------------------------

hxError_t hxGetLastError(void) {
  const hxError_t e = hxrt::t_lastError;
  hxrt::t_lastError = hxSuccess;
  return e;
}

const char* hxGetErrorString(hxError_t code) {
  switch (code) {
    case hxSuccess:
      return "no error";
    case hxErrorInvalidValue:
      return "invalid argument";
    case hxErrorMemoryAllocation:
      return "out of memory";
    case hxErrorInitializationError:
      return "initialization error";
    case hxErrorLaunchFailure:
      return "unspecified launch failure";
    case hxErrorInvalidConfiguration:
      return "invalid configuration argument";
    case hxErrorInvalidDevice:
      return "invalid device ordinal";
    case hxErrorInvalidResourceHandle:
      return "invalid resource handle";
    case hxErrorNotReady:
      return "device not ready";
    case hxErrorInvalidImage:
      return "device kernel image is invalid";
    case hxErrorNotFound:
      return "named symbol not found";
    case hxErrorInvalidDeviceFunction:
      return "invalid device function";
    case hxErrorPeerAccessUnsupported:
      return "peer access is not supported between these two devices";
    case hxErrorInvalidMemcpyDirection:
      return "invalid copy direction";
    case hxErrorNotSupported:
      return "operation not supported";
    case hxErrorNoKernelLink:
      return "no link between the devices";
    case hxErrorUnknown:
      return "unknown error";
    case hxErrorVpuBusy:
      return "video engine busy";
    case hxErrorVpuTaskEnded:
      return "video engine task has ended";
    case hxErrorVpuNotConfigured:
      return "video engine instance not configured";
    case hxErrorVpuCodecUnsupported:
      return "codec not supported by the video engine";
    case hxErrorVpuStreamError:
      return "video engine could not process the data";
    case hxErrorVpuOutOfBounds:
      return "buffer too small for the data";
    case hxErrorNoMemory:
      return "video engine out of memory";
    case hxErrorNoHbmMemory:
      return "decoder needs an output buffer";
    case hxErrorMax:
      break;
  }
  return "unrecognized error code";
}

}  // extern "C"
