// Private header of the runtime stand-in: the records its parts share and the
// parts themselves (configuration, streams, memory, kernel registries, with
// the trace and the kernel pool), composed by the runtime object. Not
// installed; nothing outside src/ includes it.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "hxtopology/faults.h"
#include "hxtopology/topology.h"
#include "runtime_calls.h"
#include "standin_trace/trace_sink.h"

namespace hxrt {

using Clock = std::chrono::steady_clock;
using hx::testing::TraceRecord;

constexpr int kMaxDevices = 256;
constexpr size_t kPitchAlign = 512;
constexpr size_t kMmapMin = 1u << 20;  // allocations from this size on are mapped
constexpr size_t kSmallAlign = 256;

extern thread_local int t_device;
extern thread_local hxError_t t_lastError;
struct Stream;
extern thread_local const Stream* t_workerOf;  // the stream whose worker this thread is

struct CallConfig {
  dim3 grid, block;
  size_t shared;
  hxStream_t stream;
};
// The configurations pushed and not yet popped on this thread. A fixed array:
// a thread_local with a destructor, first touched while memory is short,
// would end the process in the C library.
constexpr size_t kMaxCallConfigs = 64;
extern thread_local CallConfig t_configs[kMaxCallConfigs];
extern thread_local size_t t_configCount;
// The status of the traced call running on this thread (null: none, or the
// trace is off); fail() notes every status a call returns through it.
extern thread_local hxError_t* t_callStatus;

inline hxError_t fail(hxError_t e) {
  if (e != hxSuccess) t_lastError = e;
  if (hxError_t* s = t_callStatus) *s = e;
  return e;
}

// ---- trace -----------------------------------------------------------------

// The operation trace: records kept in memory, lines printed by the sink
// HX_TRACE names.
class Trace {
 public:
  bool on() const { return sink_.on(); }
  void enable(bool v) { sink_.enable(v); }
  void configure(const std::string& spec) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!sink_.configure(spec)) std::fprintf(stderr, "hxruntime: cannot open trace file %s\n", spec.c_str());
  }
  // Keeps and prints one record. A trace that cannot grow (no memory left for
  // a record) stops recording and says so once; the run goes on.
  void add(TraceRecord r) noexcept {
    std::lock_guard<std::mutex> lk(mu_);
    if (!sink_.on()) return;
    r.seq = ++seq_;
    sink_.print(
        "hx: op=%s dev=%d stream=%llu bytes=%zu kind=%d grid=%u,%u,%u block=%u,%u,%u shared=%zu kernel=%s status=%d\n",
        r.op.c_str(), r.device, static_cast<unsigned long long>(r.stream), r.bytes, r.kind, r.grid.x, r.grid.y,
        r.grid.z, r.block.x, r.block.y, r.block.z, r.shared_bytes, r.kernel.empty() ? "-" : r.kernel.c_str(), r.status);
    try {
      records_.push_back(std::move(r));
    } catch (const std::bad_alloc&) {
      sink_.stop_for_memory("hxruntime");
    }
  }
  // The trace ran out of memory making a record.
  void out_of_memory() noexcept {
    std::lock_guard<std::mutex> lk(mu_);
    sink_.stop_for_memory("hxruntime");
  }
  std::vector<TraceRecord> records() {
    std::lock_guard<std::mutex> lk(mu_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    records_.clear();
  }
  void shutdown() {
    std::lock_guard<std::mutex> lk(mu_);
    sink_.close();
  }

 private:
  standin::TraceSink sink_;
  std::mutex mu_;
  std::vector<TraceRecord> records_;
  uint64_t seq_ = 0;
};

// ---- kernel pool -------------------------------------------------------------

struct Launch {
  const hxKernelDescriptor* desc = nullptr;
  dim3 grid, block;
  size_t shared = 0;
  int device = 0;
  uint64_t total = 0;
  uint32_t threads = 0;
  std::vector<unsigned char> storage;
  std::vector<void*> argv;
  uint64_t chunk = 1;  // blocks a thread takes at a time
  // The take and finish counters sit on their own cache lines: every worker
  // touches them.
  alignas(64) std::atomic<uint64_t> next{0};
  alignas(64) std::atomic<uint64_t> done{0};
  alignas(64) std::atomic<int> error{0};
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

// Takes runs of `l.chunk` consecutive blocks until none are left; returns
// when this thread has no more to take (others may still be running theirs).
void run_blocks(Launch& l);

// Threads that run the blocks of queued launches beside the launching stream.
class Pool {
 public:
  void start();
  void stop();
  bool running() const { return !threads_.empty(); }
  size_t size() const { return threads_.size(); }
  void submit(const std::shared_ptr<Launch>& l);
  void retire(const std::shared_ptr<Launch>& l);

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Launch>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// ---- streams ---------------------------------------------------------------------

struct Task {
  std::function<int()> fn;
  int* result = nullptr;  // synchronous callers take the status here
  bool traced = false;
  TraceRecord rec;
};

struct Stream {
  uint64_t id = 0;  // 0: a device's default stream
  int device = 0;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<Task> queue;
  bool busy = false;
  bool stop = false;
  uint64_t enqueued = 0;
  uint64_t completed = 0;
  int pending_error = 0;
  std::thread worker;
};

struct Event {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t recorded = 0;  // records issued
  uint64_t stamped = 0;   // records reached
  Clock::time_point when{};
};

struct Allocation {
  enum Type { Device, Host, Managed } type = Device;
  int device = 0;
  size_t bytes = 0;   // accounted bytes
  size_t mapped = 0;  // bytes of the mapping (0: heap)
};

struct FatBin {
  const hxFatBinary* bin = nullptr;
  std::string arch;
  std::vector<const void*> stubs;
  std::vector<const void*> vars;
};

struct Registered {
  const hxKernelDescriptor* desc = nullptr;
  FatBin* bundle = nullptr;
};

struct Module;
struct Function {
  const hxKernelDescriptor* desc = nullptr;
  Module* module = nullptr;
};

struct Module {
  void* dl = nullptr;
  std::string arch;
  std::map<std::string, std::unique_ptr<Function>> functions;
};

// The runtime is made of parts that each own their state and their lock:
// the configuration, the stream and event tables, the allocation table and
// the kernel registries (with the fault plan, the trace and the kernel pool,
// which lock themselves). A part never calls another while it holds its own
// lock, and a stream's own lock is taken only after the tables' lock is let
// go: no thread ever holds two of these locks.

// ---- configuration (config.cpp) ----
class Configuration {
 public:
  // Installs a topology (HX_LAZY_ALLOC, when set, overrides its lazy
  // threshold) and clears the start-up error.
  void set_topology(std::shared_ptr<hxcfg::Topology> t);
  // Outcome of reading the environment: the topology when it was good; a bad
  // one at start-up (`first`) leaves the runtime failing every call, later
  // the old topology stays and the reload fails.
  hxError_t apply(std::shared_ptr<hxcfg::Topology> t, bool first, bool faults_ok);
  std::shared_ptr<const hxcfg::Topology> topology();
  // The calling thread's device, checked against the topology.
  hxError_t current_device(int& dev);
  bool init_error() const { return init_error_.load(); }
  uint64_t lazy_threshold() const { return lazy_threshold_.load(); }
  void set_lazy_threshold(uint64_t bytes) { lazy_threshold_.store(bytes); }

 private:
  void set_topology_locked(std::shared_ptr<hxcfg::Topology> t);
  std::mutex mu_;
  std::shared_ptr<hxcfg::Topology> topo_;
  std::atomic<bool> init_error_{false};
  std::atomic<uint64_t> lazy_threshold_{0};
};

// ---- streams and events (stream_engine.cpp) ----
class Streams {
 public:
  explicit Streams(Trace& trace) : trace_(trace) {}

  // A new stream of `device` with its worker, entered in the table (null:
  // no thread to be had).
  std::shared_ptr<Stream> create(int device);
  // Takes a stream out of the table (hxErrorInvalidResourceHandle: not one;
  // hxErrorNotSupported: the calling thread is its worker).
  hxError_t remove(hxStream_t h, std::shared_ptr<Stream>& out);
  // A stream of the table (not the default streams).
  hxError_t find(hxStream_t h, std::shared_ptr<Stream>& out);
  // The device's default stream, made at first use (null: it cannot be had,
  // or the streams are shut down).
  std::shared_ptr<Stream> default_stream(int dev);
  std::vector<std::shared_ptr<Stream>> streams_of(int dev, bool all);

  // Queues a task. A stream already stopped (destroyed by another thread
  // after the caller looked it up, or shut down) has no worker to run it:
  // the task is refused, so no wait counts on it.
  hxError_t enqueue(Stream& s, Task task);
  // Runs a task in order on the stream and waits for it: on the calling
  // thread when the stream is idle, else behind the queued work.
  int run_sync(Stream& s, Task task);
  // Waits for everything queued so far; returns and clears the stream's
  // pending error.
  int drain(Stream& s);
  int drain_all(int dev, bool all);
  // Waits until every stream has finished what was queued so far, leaving
  // their pending errors for their own next wait. Freeing memory does this
  // first, as the card's runtime does, so no queued work touches a freed
  // buffer. It allocates nothing, so a free works when memory is short.
  void quiesce() noexcept;
  void stop_stream(Stream& s);
  // Finishes the queued work of every stream and joins their workers.
  void shutdown();

  std::shared_ptr<Event> add_event();
  hxError_t find_event(hxEvent_t h, std::shared_ptr<Event>& out);
  bool erase_event(hxEvent_t h);

 private:
  std::shared_ptr<Stream> make_stream(int device, uint64_t id);
  void worker_loop(Stream& s);
  int execute(Stream& s, Task& task);
  void finish_locked(Stream& s, Task& task, int rc);

  Trace& trace_;
  std::mutex mu_;  // the tables below; never held with a stream's own lock
  std::shared_ptr<Stream> defaults_[kMaxDevices];
  std::unordered_map<Stream*, std::shared_ptr<Stream>> streams_;
  uint64_t next_stream_id_ = 1;
  bool closed_ = false;  // shut down
  std::unordered_map<Event*, std::shared_ptr<Event>> events_;
};

// ---- memory (memory.cpp) ----
class Memory {
 public:
  Memory(Configuration& config, Streams& streams) : config_(config), streams_(streams) {}
  hxError_t allocate(void** out, size_t bytes, Allocation::Type type, int dev);
  // Waits for the queued work of every stream first.
  hxError_t release(void* p, bool host);
  // The live allocation holding address p (false: memory the runtime did not allocate).
  bool find_allocation(const void* p, uintptr_t& base, Allocation& out);
  size_t device_used(int dev) const { return device_used_[dev].load(); }

 private:
  // Says once per process that lazily backed memory makes no memory rates.
  void note_lazy(uint64_t threshold);

  Configuration& config_;
  Streams& streams_;
  std::atomic<uint64_t> device_used_[kMaxDevices] = {};
  std::atomic<bool> lazy_noted_{false};
  std::mutex mu_;  // the table
  std::map<uintptr_t, Allocation> allocs_;
};

// ---- kernel registries: bundles, stubs, modules (kernels.cpp) ----
class Modules {
 public:
  void** register_bundle(std::unique_ptr<FatBin> fb);
  void register_function(void** handle, const void* stub, const char* name);
  void register_var(void** handle, const void* var);
  void unregister_bundle(void** handle);
  // The kernel behind a registered stub, and its bundle's architecture.
  hxError_t find_stub(const void* stub, const hxKernelDescriptor*& desc, std::string& arch);
  hxModule_t add_module(std::unique_ptr<Module> m);
  hxError_t remove_module(hxModule_t h, std::unique_ptr<Module>& out);
  hxError_t get_function(hxModule_t h, const char* name, hxFunction_t& out);
  hxError_t find_function(hxFunction_t h, const hxKernelDescriptor*& desc, std::string& arch);

 private:
  std::mutex mu_;
  std::unordered_map<void**, std::unique_ptr<FatBin>> bundles_;
  std::unordered_map<const void*, Registered> stubs_;
  std::unordered_map<Module*, std::unique_ptr<Module>> modules_;
  std::set<Function*> functions_;
};

// ---- the whole (runtime.cpp) ----
class Runtime {
 public:
  Runtime();

  // Reads HX_TOPOLOGY, HX_FAULTS, HX_TRACE and HX_LAZY_ALLOC.
  hxError_t configure_from_env(bool first);
  // Fault gate and init check of every API call. A refusal is recorded in
  // the trace under `traced_as` (null: `fn`) with its code.
  hxError_t gate(const char* fn, const char* traced_as = nullptr);
  // Resolves a handle (null: the current device's default stream).
  hxError_t resolve(hxStream_t h, std::shared_ptr<Stream>& out);
  hxError_t launch(const hxKernelDescriptor* desc, const std::string& arch, dim3 grid, dim3 block, size_t shared,
                   hxStream_t h, void** args);
  // Library unload.
  void shutdown();

  std::atomic<bool> down{false};
  hxcfg::Faults faults;
  Trace trace;
  Pool pool;
  Configuration config;
  Streams streams{trace};
  Memory memory{config, streams};
  Modules modules;
};

// The one runtime of the process, created at first use and never destroyed.
Runtime& rt();

// A record of the trace (when memory for it cannot be had, the trace stops
// and the record is an empty one, which the stopped trace does not keep).
TraceRecord record(const char* op, int dev, size_t bytes, int kind = -1) noexcept;
void trace_call(Runtime& R, const char* op, int dev, size_t bytes, hxError_t status) noexcept;

// The one record a gated call leaves in the trace once its gate let it
// through (the gate records a refusal itself): the call's name, the calling
// thread's device as the call returns (or the one set), bytes, copy kind,
// stream, and the status the call returns, which fail() notes (a call that
// returns without fail() succeeded). With the trace off it costs one load.
class CallTrace {
 public:
  CallTrace(Runtime& R, const char* name) : R_(R), name_(name), on_(R.trace.on()) {
    if (!on_) return;
    outer_ = t_callStatus;
    t_callStatus = &status_;
  }
  CallTrace(const CallTrace&) = delete;
  CallTrace& operator=(const CallTrace&) = delete;
  ~CallTrace() {
    if (!on_) return;
    t_callStatus = outer_;
    TraceRecord r = record(name_, device_set_ ? device_ : t_device, bytes_, kind_);
    r.stream = stream_;
    r.status = status_;
    R_.trace.add(std::move(r));
  }
  void device(int dev) {
    device_ = dev;
    device_set_ = true;
  }
  void bytes(size_t n, int kind = -1) {
    bytes_ = n;
    kind_ = kind;
  }
  void stream(uint64_t id) { stream_ = id; }

 private:
  Runtime& R_;
  const char* name_;
  const bool on_;
  hxError_t status_ = hxSuccess;
  hxError_t* outer_ = nullptr;
  bool device_set_ = false;
  int device_ = -1;
  size_t bytes_ = 0;
  int kind_ = -1;
  uint64_t stream_ = 0;
};

// Runs `body` so that no C++ exception leaves the library through a C entry
// point: an allocation that fails answers hxErrorMemoryAllocation, anything
// else thrown hxErrorUnknown, stored as the thread's last error (and as the
// status of the traced call running).
template <class Body>
hxError_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fail(hxErrorMemoryAllocation);
  } catch (...) {
    return fail(hxErrorUnknown);
  }
}

// Every exported call: the fault gate and the initialisation check, then the
// call's trace record, made as the call returns, around `body`, all guarded.
// The body takes the runtime and the call's trace record, the runtime alone,
// or nothing. `call` is the call's name as a literal (or a
// GatedCall): one not in kGatedCallNames does not compile.
template <class Body>
hxError_t entry(GatedCall call, Body&& body) noexcept {
  return guarded([&] {
    Runtime& R = rt();
    if (hxError_t e = R.gate(call.name())) return fail(e);
    CallTrace trace(R, call.name());
    return guarded([&]() -> hxError_t {
      if constexpr (std::is_invocable_v<Body, Runtime&, CallTrace&>)
        return body(R, trace);
      else if constexpr (std::is_invocable_v<Body, Runtime&>)
        return body(R);
      else
        return body();
    });
  });
}

// The kernel registration calls, which return no status: one that runs out
// of memory says so on standard error and returns null (a bundle without a
// handle: its stubs do not launch).
template <class Body>
auto registration(const char* call, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    std::fprintf(stderr, "hxruntime: %s: out of memory\n", call);
    if constexpr (!std::is_void_v<decltype(body())>) return nullptr;
  }
}

// Descriptor checks shared by stub registration and module lookup.
bool valid_descriptor(const hxKernelDescriptor* d);

}  // namespace hxrt
