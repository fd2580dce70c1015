// The runtime stand-in: devices from the topology, memory accounted per
// device, one FIFO worker thread per stream, kernels over a shared pool,
// modules loaded from memory, fault injection and an operation trace.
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
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "hxtopology/topology.h"
#include "module_image.h"

namespace hxrt {
namespace {

using Clock = std::chrono::steady_clock;
using hx::testing::TraceRecord;

constexpr int kMaxDevices = 256;
constexpr size_t kPitchAlign = 512;
constexpr size_t kMmapMin = 1u << 20;  // allocations from this size on are mapped
constexpr size_t kSmallAlign = 256;

thread_local int t_device = 0;
thread_local hxError_t t_lastError = hxSuccess;
struct Stream;
thread_local const Stream* t_workerOf = nullptr;  // the stream whose worker this thread is

struct CallConfig {
  dim3 grid, block;
  size_t shared;
  hxStream_t stream;
};
thread_local std::vector<CallConfig> t_configs;

hxError_t fail(hxError_t e) {
  if (e != hxSuccess) t_lastError = e;
  return e;
}

// ---- trace -----------------------------------------------------------------

class Trace {
 public:
  bool on() const { return on_.load(std::memory_order_relaxed); }
  void enable(bool v) { on_.store(v, std::memory_order_relaxed); }
  void configure(const std::string& spec) {
    std::lock_guard<std::mutex> lk(mu_);
    closeOut();
    if (spec.empty() || spec == "0") {
      on_ = false;
      return;
    }
    on_ = true;
    if (spec == "stderr") {
      out_ = stderr;
    } else if (spec != "1") {
      out_ = std::fopen(spec.c_str(), "a");
      ownOut_ = out_ != nullptr;
      if (!out_) std::fprintf(stderr, "hxruntime: cannot open trace file %s\n", spec.c_str());
    }
  }
  void add(TraceRecord r) {
    std::lock_guard<std::mutex> lk(mu_);
    r.seq = ++seq_;
    if (out_) {
      std::fprintf(out_,
                   "hx: op=%s dev=%d stream=%llu bytes=%zu kind=%d grid=%u,%u,%u block=%u,%u,%u shared=%zu "
                   "kernel=%s status=%d\n",
                   r.op.c_str(), r.device, static_cast<unsigned long long>(r.stream), r.bytes, r.kind, r.grid.x,
                   r.grid.y, r.grid.z, r.block.x, r.block.y, r.block.z, r.sharedBytes,
                   r.kernel.empty() ? "-" : r.kernel.c_str(), r.status);
      std::fflush(out_);
    }
    records_.push_back(std::move(r));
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
    closeOut();
  }

 private:
  void closeOut() {
    if (ownOut_ && out_) std::fclose(out_);
    out_ = nullptr;
    ownOut_ = false;
  }
  std::atomic<bool> on_{false};
  std::mutex mu_;
  std::vector<TraceRecord> records_;
  uint64_t seq_ = 0;
  FILE* out_ = nullptr;
  bool ownOut_ = false;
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

void launchFail(const hxKernelContext* c, int code) {
  auto* l = static_cast<Launch*>(c->launch);
  int expected = 0;
  l->error.compare_exchange_strong(expected, code ? code : static_cast<int>(hxErrorLaunchFailure));
}

void runBlock(Launch& l, uint64_t b) {
  thread_local std::vector<unsigned char> sharedMem;
  hxKernelContext c{};
  c.abiVersion = HX_KERNEL_ABI_VERSION;
  c.device = l.device;
  c.gridDim = l.grid;
  c.blockDim = l.block;
  const uint64_t gx = l.grid.x, gy = l.grid.y;
  c.blockIdx = dim3(static_cast<unsigned>(b % gx), static_cast<unsigned>((b / gx) % gy),
                    static_cast<unsigned>(b / (gx * gy)));
  c.blockLinear = b;
  c.threadsPerBlock = l.threads;
  c.argCount = l.desc->argCount;
  c.args = l.argv.data();
  if (l.shared) {
    if (sharedMem.size() < l.shared) sharedMem.resize(l.shared);
    c.sharedMem = sharedMem.data();
  }
  c.sharedBytes = l.shared;
  c.failFn = launchFail;
  c.launch = &l;
  try {
    l.desc->body(&c);
  } catch (...) {
    launchFail(&c, hxErrorLaunchFailure);
  }
}

// Takes runs of `l.chunk` consecutive blocks until none are left; returns
// when this thread has no more to take (others may still be running theirs).
void runBlocks(Launch& l) {
  for (;;) {
    const uint64_t first = l.next.fetch_add(l.chunk, std::memory_order_relaxed);
    if (first >= l.total) return;
    const uint64_t end = std::min(l.total, first + l.chunk);
    for (uint64_t b = first; b < end; ++b) runBlock(l, b);
    if (l.done.fetch_add(end - first, std::memory_order_acq_rel) + (end - first) == l.total) {
      std::lock_guard<std::mutex> lk(l.mu);
      l.finished = true;
      l.cv.notify_all();
    }
  }
}

// CPUs this process may run on.
unsigned allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 2;
}

class Pool {
 public:
  void start() {
    // One thread per CPU this process may run on, less the one the launching
    // stream worker takes: it runs blocks of its own kernels too.
    unsigned n = allowedCpus();
    n = n > 1 ? n - 1 : 1;
    // Fewer threads than asked for still work: the stream that launches a
    // kernel runs its blocks too.
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
    } catch (const std::exception&) {
      std::fprintf(stderr, "hxruntime: kernel pool started with %zu of %u threads\n", threads_.size(), n);
    }
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The process may end from a kernel running on one of these threads.
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
    threads_.clear();
  }
  bool running() const { return !threads_.empty(); }
  size_t size() const { return threads_.size(); }
  void submit(const std::shared_ptr<Launch>& l) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      jobs_.push_back(l);
    }
    cv_.notify_all();
  }
  void retire(const std::shared_ptr<Launch>& l) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = std::find(jobs_.begin(), jobs_.end(), l);
    if (it != jobs_.end()) jobs_.erase(it);
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Launch> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) return;
        job = jobs_.front();
      }
      runBlocks(*job);
      retire(job);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Launch>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// ---- streams ---------------------------------------------------------------------

struct Task {
  std::function<int()> fn;
  int* result = nullptr;     // synchronous callers take the status here
  bool traced = false;
  TraceRecord rec;
};

struct Stream {
  uint64_t id = 0;  // 0: a device's default stream
  int device = 0;
  std::mutex mu;
  std::condition_variable workCv;
  std::condition_variable doneCv;
  std::deque<Task> queue;
  bool busy = false;
  bool stop = false;
  uint64_t enqueued = 0;
  uint64_t completed = 0;
  int pendingError = 0;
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

class Runtime {
 public:
  Runtime() : faults(hxErrorUnknown) {
    pool.start();
    configureFromEnv(true);
  }

  // ---- configuration ----
  hxError_t configureFromEnv(bool first) {
    std::string err;
    auto topo = std::make_shared<hxcfg::Topology>();
    const std::string path = hxcfg::topologyPathFromEnv();
    const bool ok = hxcfg::loadTopologyFile(path, *topo, err);
    if (!ok) std::fprintf(stderr, "hxruntime: %s\n", err.c_str());
    std::string ferr;
    if (!faults.parse(hxcfg::envOr(hxcfg::kFaultsEnv), ferr)) {
      std::fprintf(stderr, "hxruntime: %s: %s\n", hxcfg::kFaultsEnv, ferr.c_str());
      faults.clear();
    }
    trace.configure(hxcfg::envOr(hxcfg::kTraceEnv));
    std::lock_guard<std::mutex> lk(mu);
    if (ok) {
      setTopologyLocked(topo);
    } else if (first) {
      initError = true;
    } else {
      return hxErrorInitializationError;
    }
    return ok ? hxSuccess : hxErrorInitializationError;
  }

  void setTopologyLocked(std::shared_ptr<hxcfg::Topology> t) {
    uint64_t lazy = t->lazyThreshold;
    const std::string env = hxcfg::envOr(hxcfg::kLazyEnv);
    uint64_t v = 0;
    if (!env.empty()) {
      if (hxcfg::parseSize(env, v)) lazy = v;
      else std::fprintf(stderr, "hxruntime: %s: bad size '%s'\n", hxcfg::kLazyEnv, env.c_str());
    }
    lazyThreshold.store(lazy);
    topo = std::move(t);
    initError = false;
  }

  std::shared_ptr<const hxcfg::Topology> topology() {
    std::lock_guard<std::mutex> lk(mu);
    return topo;
  }

  // Fault gate and init check of every API call.
  hxError_t gate(const char* fn) {
    if (down.load(std::memory_order_acquire)) return hxErrorInitializationError;
    if (int code = faults.onCall(fn)) return static_cast<hxError_t>(code);
    if (initError) return hxErrorInitializationError;
    return hxSuccess;
  }

  hxError_t currentDevice(int& dev) {
    dev = t_device;
    std::lock_guard<std::mutex> lk(mu);
    return (topo && dev >= 0 && dev < topo->devices()) ? hxSuccess : hxErrorInvalidDevice;
  }

  // ---- streams ----
  std::shared_ptr<Stream> makeStream(int device, uint64_t id) {
    auto s = std::make_shared<Stream>();
    s->device = device;
    s->id = id;
    Stream* raw = s.get();
    try {
      s->worker = std::thread([this, raw] { workerLoop(*raw); });
    } catch (const std::exception&) {
      return nullptr;  // no thread to be had
    }
    return s;
  }

  void workerLoop(Stream& s) {
    t_workerOf = &s;
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
      s.workCv.wait(lk, [&] { return s.stop || (!s.queue.empty() && !s.busy); });
      if (s.queue.empty() || s.busy) {
        if (s.stop) return;
        continue;
      }
      Task task = std::move(s.queue.front());
      s.queue.pop_front();
      s.busy = true;
      lk.unlock();
      const int rc = execute(s, task);
      lk.lock();
      finishLocked(s, task, rc);
    }
  }

  int execute(Stream& s, Task& task) {
    int rc = 0;
    try {
      rc = task.fn();
    } catch (...) {
      rc = hxErrorLaunchFailure;
    }
    if (task.traced) {
      task.rec.status = rc;
      task.rec.device = s.device;
      task.rec.stream = s.id;
      trace.add(std::move(task.rec));
    }
    return rc;
  }

  void finishLocked(Stream& s, Task& task, int rc) {
    if (task.result) *task.result = rc;
    else if (rc && !s.pendingError) s.pendingError = rc;
    s.busy = false;
    ++s.completed;
    s.doneCv.notify_all();
    s.workCv.notify_one();
  }

  // Queues a task. A stream already stopped (destroyed by another thread
  // after the caller looked it up, or shut down) has no worker to run it:
  // the task is refused, so no wait counts on it.
  hxError_t enqueue(Stream& s, Task task) {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.stop) return hxErrorInvalidResourceHandle;
    s.queue.push_back(std::move(task));
    ++s.enqueued;
    s.workCv.notify_one();
    return hxSuccess;
  }

  // Runs a task in order on the stream and waits for it: on the calling
  // thread when the stream is idle, else behind the queued work.
  int runSync(Stream& s, Task task) {
    // From a host function of this very stream: its place in the order is now.
    if (t_workerOf == &s) return execute(s, task);
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.queue.empty() && !s.busy && !s.stop) {
      s.busy = true;
      ++s.enqueued;
      lk.unlock();
      int rc = execute(s, task);
      lk.lock();
      task.result = nullptr;
      s.busy = false;
      ++s.completed;
      s.doneCv.notify_all();
      s.workCv.notify_one();
      return rc;
    }
    if (s.stop) return hxErrorInvalidResourceHandle;
    int rc = 0;
    task.result = &rc;
    s.queue.push_back(std::move(task));
    const uint64_t ticket = ++s.enqueued;
    s.workCv.notify_one();
    s.doneCv.wait(lk, [&] { return s.completed >= ticket; });
    return rc;
  }

  // Waits for everything queued so far; returns and clears the stream's
  // pending error.
  int drain(Stream& s) {
    // A host function cannot wait for the stream it runs on.
    if (t_workerOf == &s) return hxErrorNotSupported;
    std::unique_lock<std::mutex> lk(s.mu);
    const uint64_t ticket = s.enqueued;
    s.doneCv.wait(lk, [&] { return s.completed >= ticket; });
    const int e = s.pendingError;
    s.pendingError = 0;
    return e;
  }

  // Waits until every stream has finished what was queued so far, leaving
  // their pending errors for their own next wait. Freeing memory does this
  // first, as the card's runtime does, so no queued work touches a freed buffer.
  void quiesce() {
    for (auto& s : streamsOf(0, true)) {
      if (t_workerOf == s.get()) continue;
      std::unique_lock<std::mutex> lk(s->mu);
      const uint64_t ticket = s->enqueued;
      s->doneCv.wait(lk, [&] { return s->completed >= ticket; });
    }
  }

  void stopStream(Stream& s) {
    {
      std::lock_guard<std::mutex> lk(s.mu);
      s.stop = true;
    }
    s.workCv.notify_all();
    if (!s.worker.joinable()) return;
    // The process may end from a host function of this very stream.
    if (s.worker.get_id() == std::this_thread::get_id()) s.worker.detach();
    else s.worker.join();
  }

  std::shared_ptr<Stream> defaultStream(int dev) {
    std::lock_guard<std::mutex> lk(mu);
    auto& s = defaults[dev];
    if (!s) s = makeStream(dev, 0);
    return s;
  }

  // Resolves a handle (null: the current device's default stream).
  hxError_t resolve(hxStream_t h, std::shared_ptr<Stream>& out) {
    if (!h) {
      int dev = 0;
      if (hxError_t e = currentDevice(dev)) return e;
      out = defaultStream(dev);
      return out ? hxSuccess : hxErrorMemoryAllocation;
    }
    std::lock_guard<std::mutex> lk(mu);
    auto it = streams.find(reinterpret_cast<Stream*>(h));
    if (it == streams.end()) return hxErrorInvalidResourceHandle;
    out = it->second;
    return hxSuccess;
  }

  std::vector<std::shared_ptr<Stream>> streamsOf(int dev, bool all) {
    std::vector<std::shared_ptr<Stream>> out;
    std::lock_guard<std::mutex> lk(mu);
    for (int d = 0; d < kMaxDevices; ++d)
      if (defaults[d] && (all || d == dev)) out.push_back(defaults[d]);
    for (auto& [raw, s] : streams)
      if (all || s->device == dev) out.push_back(s);
    return out;
  }

  int drainAll(int dev, bool all) {
    int first = 0;
    for (auto& s : streamsOf(dev, all)) {
      if (t_workerOf == s.get()) continue;
      const int e = drain(*s);
      if (e && !first) first = e;
    }
    return first;
  }

  // ---- memory ----
  hxError_t allocate(void** out, size_t bytes, Allocation::Type type, int dev) {
    if (!out) return hxErrorInvalidValue;
    *out = nullptr;
    if (bytes == 0) return hxSuccess;
    auto t = topology();
    const bool counted = type != Allocation::Host;
    if (counted) {
      const uint64_t cap = t->memory[dev];
      uint64_t used = deviceUsed[dev].load();
      do {
        if (bytes > cap || used > cap - bytes) return hxErrorMemoryAllocation;
      } while (!deviceUsed[dev].compare_exchange_weak(used, used + bytes));
    }
    Allocation a;
    a.type = type;
    a.device = dev;
    a.bytes = bytes;
    void* p = nullptr;
    if (bytes >= kMmapMin) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      const size_t len = (bytes + page - 1) / page * page;
      const uint64_t lazy = lazyThreshold.load();
      // Memory is backed up front, as a card's is: a buffer nobody wrote
      // would otherwise read the kernel's shared zero page and make copies
      // look faster than memory is. Only lazy allocations are left unbacked.
      int flags = MAP_PRIVATE | MAP_ANONYMOUS;
      flags |= (lazy && bytes >= lazy) ? MAP_NORESERVE : MAP_POPULATE;
      p = mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
      if (p == MAP_FAILED) p = nullptr;
      a.mapped = len;
    } else {
      p = std::aligned_alloc(kSmallAlign, (bytes + kSmallAlign - 1) / kSmallAlign * kSmallAlign);
    }
    if (!p) {
      if (counted) deviceUsed[dev].fetch_sub(bytes);
      return hxErrorMemoryAllocation;
    }
    {
      std::lock_guard<std::mutex> lk(allocMu);
      allocs[reinterpret_cast<uintptr_t>(p)] = a;
    }
    *out = p;
    return hxSuccess;
  }

  hxError_t release(void* p, bool host) {
    if (!p) return hxSuccess;
    quiesce();
    Allocation a;
    {
      std::lock_guard<std::mutex> lk(allocMu);
      auto it = allocs.find(reinterpret_cast<uintptr_t>(p));
      if (it == allocs.end() || (it->second.type == Allocation::Host) != host) return hxErrorInvalidValue;
      a = it->second;
      allocs.erase(it);
    }
    if (a.mapped) munmap(p, a.mapped);
    else std::free(p);
    if (a.type != Allocation::Host) deviceUsed[a.device].fetch_sub(a.bytes);
    return hxSuccess;
  }

  // ---- launch ----
  hxError_t launch(const hxKernelDescriptor* desc, const std::string& arch, dim3 grid, dim3 block, size_t shared,
                   hxStream_t h, void** args) {
    const uint64_t threads = uint64_t(block.x) * block.y * block.z;
    if (threads > HX_MAX_BLOCK_THREADS || shared > HX_MAX_SHARED_BYTES || grid.y > HX_MAX_GRID_YZ ||
        grid.z > HX_MAX_GRID_YZ)
      return hxErrorInvalidConfiguration;
    if (desc->argCount > HX_MAX_KERNEL_ARGS) return hxErrorInvalidDeviceFunction;
    if (desc->argCount > 0 && !args) return hxErrorInvalidValue;
    for (uint32_t i = 0; i < desc->argCount; ++i)
      if (!args[i]) return hxErrorInvalidValue;
    std::shared_ptr<Stream> s;
    if (hxError_t e = resolve(h, s)) return e;
    {
      auto t = topology();
      if (!arch.empty() && t->arch[s->device] != arch) return hxErrorInvalidDeviceFunction;
    }
    auto l = std::make_shared<Launch>();
    l->desc = desc;
    l->grid = grid;
    l->block = block;
    l->shared = shared;
    l->device = s->device;
    l->threads = static_cast<uint32_t>(threads);
    l->total = uint64_t(grid.x) * grid.y * grid.z;
    if (threads == 0) l->total = 0;
    // About eight runs per thread: few enough to keep the counters cold,
    // enough to even out blocks of unequal cost.
    l->chunk = std::max<uint64_t>(1, l->total / ((pool.size() + 1) * 8));
    // Capture the argument values now: callers pass pointers to their locals.
    std::vector<size_t> offsets(desc->argCount);
    size_t size = 0;
    for (uint32_t i = 0; i < desc->argCount; ++i) {
      offsets[i] = size;
      size += (static_cast<size_t>(desc->argSizes[i]) + 15) / 16 * 16;
    }
    l->storage.resize(size ? size : 1);
    l->argv.resize(desc->argCount + 1, nullptr);
    for (uint32_t i = 0; i < desc->argCount; ++i) {
      std::memcpy(l->storage.data() + offsets[i], args[i], desc->argSizes[i]);
      l->argv[i] = l->storage.data() + offsets[i];
    }
    Task task;
    if (trace.on()) {
      task.traced = true;
      task.rec.op = "kernel";
      task.rec.grid = grid;
      task.rec.block = block;
      task.rec.sharedBytes = shared;
      task.rec.kernel = desc->name ? desc->name : "";
    }
    task.fn = [this, l]() -> int {
      if (int code = faults.onKernel()) return code;
      if (l->total == 0) return 0;
      if (l->total > 1) pool.submit(l);
      runBlocks(*l);
      if (l->total > 1) {
        std::unique_lock<std::mutex> lk(l->mu);
        l->cv.wait(lk, [&] { return l->finished; });
        lk.unlock();
        pool.retire(l);
      }
      return l->error.load();
    };
    return enqueue(*s, std::move(task));
  }

  // ---- shutdown (library unload) ----
  void shutdown() {
    if (down.exchange(true)) return;
    std::vector<std::shared_ptr<Stream>> all;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& d : defaults)
        if (d) all.push_back(d);
      for (auto& [raw, s] : streams) all.push_back(s);
    }
    for (auto& s : all) {
      drain(*s);
      stopStream(*s);
    }
    pool.stop();
    trace.shutdown();
  }

  std::mutex mu;  // topology, registries
  std::shared_ptr<hxcfg::Topology> topo;
  std::atomic<bool> initError{false};
  std::atomic<bool> down{false};
  hxcfg::Faults faults;
  Trace trace;
  Pool pool;
  std::atomic<uint64_t> lazyThreshold{0};
  std::shared_ptr<Stream> defaults[kMaxDevices];
  std::unordered_map<Stream*, std::shared_ptr<Stream>> streams;
  uint64_t nextStreamId = 1;
  std::unordered_map<Event*, std::shared_ptr<Event>> events;
  std::atomic<uint64_t> deviceUsed[kMaxDevices] = {};
  std::mutex allocMu;
  std::map<uintptr_t, Allocation> allocs;
  std::unordered_map<void**, std::unique_ptr<FatBin>> bundles;
  std::unordered_map<const void*, Registered> stubs;
  std::unordered_map<Module*, std::unique_ptr<Module>> modules;
  std::set<Function*> functions;
};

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
__attribute__((destructor)) void runtimeUnload() {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) r->shutdown();
}

TraceRecord record(const char* op, int dev, size_t bytes, int kind = -1) {
  TraceRecord r;
  r.op = op;
  r.device = dev;
  r.bytes = bytes;
  r.kind = kind;
  return r;
}

void traceCall(Runtime& R, const char* op, int dev, size_t bytes, hxError_t status) {
  if (!R.trace.on()) return;
  TraceRecord r = record(op, dev, bytes);
  r.status = status;
  R.trace.add(std::move(r));
}

// Copy with the corruption fault applied to the destination.
int doCopy(Runtime& R, void* dst, const void* src, size_t bytes) {
  if (bytes == 0) return 0;
  const auto d0 = reinterpret_cast<uintptr_t>(dst), s0 = reinterpret_cast<uintptr_t>(src);
  if (d0 + bytes <= s0 || s0 + bytes <= d0) std::memcpy(dst, src, bytes);
  else std::memmove(dst, src, bytes);
  size_t word = 0;
  if (R.faults.onCopy(bytes, word)) {
    auto* d = static_cast<unsigned char*>(dst);
    if (bytes >= 4) {
      uint32_t v;
      std::memcpy(&v, d + word * 4, 4);
      v = ~v;
      std::memcpy(d + word * 4, &v, 4);
    } else {
      d[0] = static_cast<unsigned char>(~d[0]);
    }
  }
  return 0;
}

Task copyTask(Runtime& R, void* dst, const void* src, size_t bytes, int kind) {
  Task t;
  t.fn = [&R, dst, src, bytes]() { return doCopy(R, dst, src, bytes); };
  if (R.trace.on()) {
    t.traced = true;
    t.rec = record("memcpy", -1, bytes, kind);
  }
  return t;
}

Task memsetTask(Runtime& R, void* p, int value, size_t bytes) {
  Task t;
  t.fn = [p, value, bytes]() {
    if (bytes) std::memset(p, value, bytes);
    return 0;
  };
  if (R.trace.on()) {
    t.traced = true;
    t.rec = record("memset", -1, bytes);
  }
  return t;
}

hxError_t checkCopy(void* dst, const void* src, size_t bytes, int kind) {
  if (kind < hxMemcpyHostToHost || kind > hxMemcpyDefault) return hxErrorInvalidMemcpyDirection;
  if (bytes && (!dst || !src)) return hxErrorInvalidValue;
  return hxSuccess;
}

}  // namespace
}  // namespace hxrt

using hxrt::fail;
using hxrt::rt;

#define HX_GATE(name)                             \
  hxrt::Runtime& R = rt();                        \
  if (hxError_t gate_ = R.gate(name)) return fail(gate_)

extern "C" {

// ---- initialisation, devices -------------------------------------------------

hxError_t hxInit(unsigned int flags) {
  HX_GATE("hxInit");
  return fail(flags ? hxErrorInvalidValue : hxSuccess);
}

hxError_t hxGetDeviceCount(int* count) {
  HX_GATE("hxGetDeviceCount");
  if (!count) return fail(hxErrorInvalidValue);
  *count = R.topology()->devices();
  return hxSuccess;
}

hxError_t hxSetDevice(int dev) {
  HX_GATE("hxSetDevice");
  if (dev < 0 || dev >= R.topology()->devices()) return fail(hxErrorInvalidDevice);
  hxrt::t_device = dev;
  return hxSuccess;
}

hxError_t hxGetDevice(int* dev) {
  HX_GATE("hxGetDevice");
  if (!dev) return fail(hxErrorInvalidValue);
  *dev = hxrt::t_device;
  return hxSuccess;
}

hxError_t hxGetSubDeviceCount(int dev, int* dies) {
  HX_GATE("hxGetSubDeviceCount");
  auto t = R.topology();
  if (!dies) return fail(hxErrorInvalidValue);
  if (dev < 0 || dev >= t->devices()) return fail(hxErrorInvalidDevice);
  *dies = t->dies;
  return hxSuccess;
}

hxError_t hxSetSubDevice(int dev, int die, int dies) {
  HX_GATE("hxSetSubDevice");
  auto t = R.topology();
  if (dev < 0 || dev >= t->devices()) return fail(hxErrorInvalidDevice);
  if (dies != t->dies) return fail(hxErrorInvalidValue);
  if (die < -1 || die >= t->dies) return fail(hxErrorInvalidDevice);
  hxrt::t_device = t->cardOf(dev) * t->dies + (die < 0 ? 0 : die);
  return hxSuccess;
}

hxError_t hxDeviceSynchronize(void) {
  HX_GATE("hxDeviceSynchronize");
  int dev = 0;
  if (hxError_t e = R.currentDevice(dev)) return fail(e);
  return fail(static_cast<hxError_t>(R.drainAll(dev, false)));
}

hxError_t hxDeviceCanAccessPeer(int* canAccess, int dev, int peer) {
  HX_GATE("hxDeviceCanAccessPeer");
  auto t = R.topology();
  if (!canAccess) return fail(hxErrorInvalidValue);
  if (dev < 0 || dev >= t->devices() || peer < 0 || peer >= t->devices()) return fail(hxErrorInvalidDevice);
  *canAccess = (dev != peer && t->pair(dev, peer).present && t->pair(dev, peer).peer) ? 1 : 0;
  return hxSuccess;
}

hxError_t hxExtGetLinkTypeAndHopCount(int devA, int devB, uint32_t* linkType, uint32_t* hopCount) {
  HX_GATE("hxExtGetLinkTypeAndHopCount");
  auto t = R.topology();
  if (!linkType || !hopCount) return fail(hxErrorInvalidValue);
  if (devA < 0 || devA >= t->devices() || devB < 0 || devB >= t->devices()) return fail(hxErrorInvalidDevice);
  if (devA == devB) return fail(hxErrorInvalidValue);
  const hxcfg::PairLink& p = t->pair(devA, devB);
  if (!p.present) return fail(hxErrorNoKernelLink);
  *linkType = p.type;
  *hopCount = p.hops;
  return hxSuccess;
}

// ---- errors ---------------------------------------------------------------------

hxError_t hxGetLastError(void) {
  const hxError_t e = hxrt::t_lastError;
  hxrt::t_lastError = hxSuccess;
  return e;
}

const char* hxGetErrorString(hxError_t code) {
  switch (code) {
    case hxSuccess: return "no error";
    case hxErrorInvalidValue: return "invalid argument";
    case hxErrorMemoryAllocation: return "out of memory";
    case hxErrorInitializationError: return "initialization error";
    case hxErrorLaunchFailure: return "unspecified launch failure";
    case hxErrorInvalidConfiguration: return "invalid configuration argument";
    case hxErrorInvalidDevice: return "invalid device ordinal";
    case hxErrorInvalidResourceHandle: return "invalid resource handle";
    case hxErrorNotReady: return "device not ready";
    case hxErrorInvalidImage: return "device kernel image is invalid";
    case hxErrorNotFound: return "named symbol not found";
    case hxErrorInvalidDeviceFunction: return "invalid device function";
    case hxErrorPeerAccessUnsupported: return "peer access is not supported between these two devices";
    case hxErrorInvalidMemcpyDirection: return "invalid copy direction";
    case hxErrorNotSupported: return "operation not supported";
    case hxErrorNoKernelLink: return "no link between the devices";
    case hxErrorUnknown: return "unknown error";
    case hxErrorNoMemory: return "video engine out of memory";
    case hxErrorNoHbmMemory: return "decoder needs an output buffer";
    case hxErrorMax: break;
  }
  return "unrecognized error code";
}

// ---- memory ------------------------------------------------------------------------

static hxError_t deviceAlloc(const char* name, void** ptr, size_t bytes, hxrt::Allocation::Type type) {
  HX_GATE(name);
  int dev = 0;
  if (hxError_t e = R.currentDevice(dev)) return fail(e);
  const hxError_t e = R.allocate(ptr, bytes, type, dev);
  hxrt::traceCall(R, name, dev, bytes, e);
  return fail(e);
}

hxError_t hxMalloc(void** ptr, size_t bytes) { return deviceAlloc("hxMalloc", ptr, bytes, hxrt::Allocation::Device); }

hxError_t hxExtMallocWithFlags(void** ptr, size_t bytes, unsigned int flags) {
  if (flags & ~static_cast<unsigned>(hxExtMallocUncached | hxExtMallocPeerWritable)) {
    HX_GATE("hxExtMallocWithFlags");
    return fail(hxErrorInvalidValue);
  }
  return deviceAlloc("hxExtMallocWithFlags", ptr, bytes, hxrt::Allocation::Device);
}

hxError_t hxMallocManaged(void** ptr, size_t bytes, unsigned int flags) {
  if (flags != 1 && flags != 2) {
    HX_GATE("hxMallocManaged");
    return fail(hxErrorInvalidValue);
  }
  return deviceAlloc("hxMallocManaged", ptr, bytes, hxrt::Allocation::Managed);
}

hxError_t hxMallocPitch(void** ptr, size_t* pitch, size_t width, size_t height) {
  if (!pitch) {
    HX_GATE("hxMallocPitch");
    return fail(hxErrorInvalidValue);
  }
  const size_t p = (width + hxrt::kPitchAlign - 1) / hxrt::kPitchAlign * hxrt::kPitchAlign;
  if (p < width || (height && p > SIZE_MAX / height)) {
    HX_GATE("hxMallocPitch");
    return fail(hxErrorMemoryAllocation);
  }
  const hxError_t e = deviceAlloc("hxMallocPitch", ptr, p * height, hxrt::Allocation::Device);
  if (e == hxSuccess) *pitch = p;
  return e;
}

hxError_t hxFree(void* ptr) {
  HX_GATE("hxFree");
  const hxError_t e = R.release(ptr, false);
  hxrt::traceCall(R, "hxFree", hxrt::t_device, 0, e);
  return fail(e);
}

hxError_t hxMallocHost(void** ptr, size_t bytes, unsigned int flags) {
  HX_GATE("hxMallocHost");
  if (flags > 0xf) return fail(hxErrorInvalidValue);
  const hxError_t e = R.allocate(ptr, bytes, hxrt::Allocation::Host, 0);
  hxrt::traceCall(R, "hxMallocHost", -1, bytes, e);
  return fail(e);
}

hxError_t hxFreeHost(void* ptr) {
  HX_GATE("hxFreeHost");
  const hxError_t e = R.release(ptr, true);
  hxrt::traceCall(R, "hxFreeHost", -1, 0, e);
  return fail(e);
}

hxError_t hxMemcpy(void* dst, const void* src, size_t bytes, hxMemcpyKind kind) {
  HX_GATE("hxMemcpy");
  if (hxError_t e = hxrt::checkCopy(dst, src, bytes, kind)) return fail(e);
  std::shared_ptr<hxrt::Stream> s;
  if (hxError_t e = R.resolve(nullptr, s)) return fail(e);
  return fail(static_cast<hxError_t>(R.runSync(*s, hxrt::copyTask(R, dst, src, bytes, kind))));
}

hxError_t hxMemcpyAsync(void* dst, const void* src, size_t bytes, hxMemcpyKind kind, hxStream_t stream) {
  HX_GATE("hxMemcpyAsync");
  if (hxError_t e = hxrt::checkCopy(dst, src, bytes, kind)) return fail(e);
  std::shared_ptr<hxrt::Stream> s;
  if (hxError_t e = R.resolve(stream, s)) return fail(e);
  return fail(R.enqueue(*s, hxrt::copyTask(R, dst, src, bytes, kind)));
}

hxError_t hxMemset(void* ptr, int value, size_t bytes) {
  HX_GATE("hxMemset");
  if (bytes && !ptr) return fail(hxErrorInvalidValue);
  std::shared_ptr<hxrt::Stream> s;
  if (hxError_t e = R.resolve(nullptr, s)) return fail(e);
  return fail(static_cast<hxError_t>(R.runSync(*s, hxrt::memsetTask(R, ptr, value, bytes))));
}

hxError_t hxMemsetAsync(void* ptr, int value, size_t bytes, hxStream_t stream) {
  HX_GATE("hxMemsetAsync");
  if (bytes && !ptr) return fail(hxErrorInvalidValue);
  std::shared_ptr<hxrt::Stream> s;
  if (hxError_t e = R.resolve(stream, s)) return fail(e);
  return fail(R.enqueue(*s, hxrt::memsetTask(R, ptr, value, bytes)));
}

// ---- streams and events ---------------------------------------------------------------

hxError_t hxStreamCreate(hxStream_t* stream) {
  HX_GATE("hxStreamCreate");
  if (!stream) return fail(hxErrorInvalidValue);
  int dev = 0;
  if (hxError_t e = R.currentDevice(dev)) return fail(e);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    id = R.nextStreamId++;
  }
  auto s = R.makeStream(dev, id);
  if (!s) return fail(hxErrorMemoryAllocation);
  {
    std::lock_guard<std::mutex> lk(R.mu);
    R.streams[s.get()] = s;
  }
  *stream = reinterpret_cast<hxStream_t>(s.get());
  return hxSuccess;
}

hxError_t hxStreamDestroy(hxStream_t stream) {
  HX_GATE("hxStreamDestroy");
  if (!stream) return fail(hxErrorInvalidResourceHandle);
  std::shared_ptr<hxrt::Stream> s;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    auto it = R.streams.find(reinterpret_cast<hxrt::Stream*>(stream));
    if (it == R.streams.end()) return fail(hxErrorInvalidResourceHandle);
    // A host function cannot destroy the stream it runs on.
    if (hxrt::t_workerOf == it->second.get()) return fail(hxErrorNotSupported);
    s = it->second;
    R.streams.erase(it);
  }
  R.drain(*s);
  R.stopStream(*s);
  return hxSuccess;
}

hxError_t hxStreamSynchronize(hxStream_t stream) {
  HX_GATE("hxStreamSynchronize");
  std::shared_ptr<hxrt::Stream> s;
  if (hxError_t e = R.resolve(stream, s)) return fail(e);
  return fail(static_cast<hxError_t>(R.drain(*s)));
}

hxError_t hxLaunchHostFunc(hxStream_t stream, void (*fn)(void* user), void* user) {
  HX_GATE("hxLaunchHostFunc");
  if (!fn) return fail(hxErrorInvalidValue);
  std::shared_ptr<hxrt::Stream> s;
  if (hxError_t e = R.resolve(stream, s)) return fail(e);
  hxrt::Task t;
  t.fn = [fn, user]() {
    fn(user);
    return 0;
  };
  if (R.trace.on()) {
    t.traced = true;
    t.rec = hxrt::record("hostfunc", -1, 0);
  }
  return fail(R.enqueue(*s, std::move(t)));
}

static hxError_t findEvent(hxrt::Runtime& R, hxEvent_t h, std::shared_ptr<hxrt::Event>& out) {
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.events.find(reinterpret_cast<hxrt::Event*>(h));
  if (it == R.events.end()) return hxErrorInvalidResourceHandle;
  out = it->second;
  return hxSuccess;
}

hxError_t hxEventCreate(hxEvent_t* event) {
  HX_GATE("hxEventCreate");
  if (!event) return fail(hxErrorInvalidValue);
  auto e = std::make_shared<hxrt::Event>();
  std::lock_guard<std::mutex> lk(R.mu);
  R.events[e.get()] = e;
  *event = reinterpret_cast<hxEvent_t>(e.get());
  return hxSuccess;
}

hxError_t hxEventDestroy(hxEvent_t event) {
  HX_GATE("hxEventDestroy");
  std::lock_guard<std::mutex> lk(R.mu);
  if (R.events.erase(reinterpret_cast<hxrt::Event*>(event)) == 0) return fail(hxErrorInvalidResourceHandle);
  return hxSuccess;
}

hxError_t hxEventRecord(hxEvent_t event, hxStream_t stream) {
  HX_GATE("hxEventRecord");
  std::shared_ptr<hxrt::Event> ev;
  if (hxError_t e = findEvent(R, event, ev)) return fail(e);
  std::shared_ptr<hxrt::Stream> s;
  if (hxError_t e = R.resolve(stream, s)) return fail(e);
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lk(ev->mu);
    ticket = ++ev->recorded;
  }
  hxrt::Task t;
  auto stamp = [ev, ticket]() {
    const auto now = hxrt::Clock::now();
    std::lock_guard<std::mutex> lk(ev->mu);
    if (ticket > ev->stamped) {
      ev->stamped = ticket;
      ev->when = now;
    }
    ev->cv.notify_all();
    return 0;
  };
  t.fn = stamp;
  if (R.trace.on()) {
    t.traced = true;
    t.rec = hxrt::record("event", -1, 0);
  }
  if (hxError_t e = R.enqueue(*s, std::move(t))) {
    stamp();  // refused: nobody may wait for it
    return fail(e);
  }
  return hxSuccess;
}

hxError_t hxEventSynchronize(hxEvent_t event) {
  HX_GATE("hxEventSynchronize");
  std::shared_ptr<hxrt::Event> ev;
  if (hxError_t e = findEvent(R, event, ev)) return fail(e);
  std::unique_lock<std::mutex> lk(ev->mu);
  const uint64_t ticket = ev->recorded;
  ev->cv.wait(lk, [&] { return ev->stamped >= ticket; });
  return hxSuccess;
}

hxError_t hxEventElapsedTime(float* ms, hxEvent_t start, hxEvent_t end) {
  HX_GATE("hxEventElapsedTime");
  if (!ms) return fail(hxErrorInvalidValue);
  std::shared_ptr<hxrt::Event> a, b;
  if (hxError_t e = findEvent(R, start, a)) return fail(e);
  if (hxError_t e = findEvent(R, end, b)) return fail(e);
  hxrt::Clock::time_point ta, tb;
  {
    std::lock_guard<std::mutex> lk(a->mu);
    if (a->recorded == 0 || a->stamped != a->recorded) return fail(hxErrorNotReady);
    ta = a->when;
  }
  {
    std::lock_guard<std::mutex> lk(b->mu);
    if (b->recorded == 0 || b->stamped != b->recorded) return fail(hxErrorNotReady);
    tb = b->when;
  }
  *ms = std::chrono::duration<float, std::milli>(tb - ta).count();
  return hxSuccess;
}

// ---- kernel launch by stub -----------------------------------------------------------

hxError_t __hxPushCallConfiguration(dim3 grid, dim3 block, size_t sharedBytes, hxStream_t stream) {
  HX_GATE("__hxPushCallConfiguration");
  hxrt::t_configs.push_back({grid, block, sharedBytes, stream});
  return hxSuccess;
}

hxError_t __hxPopCallConfiguration(dim3* grid, dim3* block, size_t* sharedBytes, hxStream_t* stream) {
  HX_GATE("__hxPopCallConfiguration");
  if (!grid || !block || !sharedBytes || !stream) return fail(hxErrorInvalidValue);
  if (hxrt::t_configs.empty()) return fail(hxErrorInvalidConfiguration);
  const hxrt::CallConfig c = hxrt::t_configs.back();
  hxrt::t_configs.pop_back();
  *grid = c.grid;
  *block = c.block;
  *sharedBytes = c.shared;
  *stream = c.stream;
  return hxSuccess;
}

hxError_t hxLaunchKernel(const void* stub, dim3 grid, dim3 block, void** args, size_t sharedBytes,
                         hxStream_t stream) {
  HX_GATE("hxLaunchKernel");
  const hxKernelDescriptor* desc = nullptr;
  std::string arch;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    auto it = R.stubs.find(stub);
    if (it == R.stubs.end()) return fail(hxErrorInvalidDeviceFunction);
    desc = it->second.desc;
    arch = it->second.bundle->arch;
  }
  return fail(R.launch(desc, arch, grid, block, sharedBytes, stream, args));
}

static bool validDescriptor(const hxKernelDescriptor* d) {
  return d && d->magic == HX_KERNEL_MAGIC && d->abiVersion == HX_KERNEL_ABI_VERSION && d->body && d->name &&
         d->argCount <= HX_MAX_KERNEL_ARGS && (d->argCount == 0 || d->argSizes);
}

void** __hxRegisterFatBinary(const void* fatBinary) {
  hxrt::Runtime& R = rt();
  auto fb = std::make_unique<hxrt::FatBin>();
  const auto* bin = static_cast<const hxFatBinary*>(fatBinary);
  if (bin && bin->magic == HX_FATBIN_MAGIC && bin->abiVersion == HX_KERNEL_ABI_VERSION) {
    fb->bin = bin;
    fb->arch = bin->arch ? bin->arch : "";
  } else {
    std::fprintf(stderr, "hxruntime: __hxRegisterFatBinary: not a kernel bundle\n");
  }
  void** handle = new void*(fb.get());
  std::lock_guard<std::mutex> lk(R.mu);
  R.bundles[handle] = std::move(fb);
  return handle;
}

void __hxRegisterFunction(void** fatBinaryHandle, const char* hostFun, char* deviceFun, const char* deviceName,
                          int, void*, void*, dim3*, dim3*, int*) {
  hxrt::Runtime& R = rt();
  const char* name = deviceName ? deviceName : deviceFun;
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.bundles.find(fatBinaryHandle);
  if (it == R.bundles.end() || !it->second->bin || !hostFun || !name) {
    std::fprintf(stderr, "hxruntime: __hxRegisterFunction: bad bundle or name\n");
    return;
  }
  const hxFatBinary* bin = it->second->bin;
  for (uint32_t i = 0; i < bin->count; ++i) {
    const hxKernelDescriptor* d = bin->kernels[i];
    if (validDescriptor(d) && std::strcmp(d->name, name) == 0) {
      R.stubs[hostFun] = hxrt::Registered{d, it->second.get()};
      it->second->stubs.push_back(hostFun);
      return;
    }
  }
  std::fprintf(stderr, "hxruntime: __hxRegisterFunction: no kernel named %s in the bundle\n", name);
}

void __hxRegisterVar(void** fatBinaryHandle, char* hostVar, char*, const char*, int, size_t, int, int) {
  hxrt::Runtime& R = rt();
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.bundles.find(fatBinaryHandle);
  if (it != R.bundles.end()) it->second->vars.push_back(hostVar);
}

void __hxUnregisterFatBinary(void** fatBinaryHandle) {
  hxrt::Runtime& R = rt();
  // No kernel of the bundle may still be queued when its code goes away; the
  // streams keep their pending errors for their own next wait.
  if (!R.down.load()) R.quiesce();
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.bundles.find(fatBinaryHandle);
  if (it == R.bundles.end()) return;
  for (const void* stub : it->second->stubs) {
    auto s = R.stubs.find(stub);
    if (s != R.stubs.end() && s->second.bundle == it->second.get()) R.stubs.erase(s);
  }
  R.bundles.erase(it);
  delete fatBinaryHandle;
}

// ---- modules -----------------------------------------------------------------------------

hxError_t hxModuleLoadData(hxModule_t* module, const void* image) {
  HX_GATE("hxModuleLoadData");
  if (!module || !image) return fail(hxErrorInvalidValue);
  *module = nullptr;
  hxrt::ModuleImageHeader h;
  std::memcpy(&h, image, sizeof(h));
  if (std::memcmp(h.magic, hxrt::kImageMagic, sizeof(h.magic)) != 0 || h.version != hxrt::kImageVersion ||
      h.headerBytes != sizeof(h) || h.payloadBytes == 0 || h.payloadBytes > hxrt::kImageMaxPayload ||
      std::memchr(h.arch, 0, sizeof(h.arch)) == nullptr)
    return fail(hxErrorInvalidImage);
  const auto* payload = static_cast<const unsigned char*>(image) + sizeof(h);
  if (hxrt::fnv1a64(payload, h.payloadBytes) != h.checksum) return fail(hxErrorInvalidImage);
  const int fd = memfd_create("hxmodule", MFD_CLOEXEC);
  if (fd < 0) return fail(hxErrorMemoryAllocation);
  size_t off = 0;
  while (off < h.payloadBytes) {
    const ssize_t n = write(fd, payload + off, h.payloadBytes - off);
    if (n <= 0) {
      close(fd);
      return fail(hxErrorMemoryAllocation);
    }
    off += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!dl) return fail(hxErrorInvalidImage);
  auto m = std::make_unique<hxrt::Module>();
  m->dl = dl;
  m->arch = h.arch;
  std::lock_guard<std::mutex> lk(R.mu);
  *module = reinterpret_cast<hxModule_t>(m.get());
  R.modules[m.get()] = std::move(m);
  return hxSuccess;
}

hxError_t hxModuleUnload(hxModule_t module) {
  HX_GATE("hxModuleUnload");
  std::unique_ptr<hxrt::Module> m;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    auto it = R.modules.find(reinterpret_cast<hxrt::Module*>(module));
    if (it == R.modules.end()) return fail(hxErrorInvalidResourceHandle);
    m = std::move(it->second);
    R.modules.erase(it);
    for (auto& [name, f] : m->functions) R.functions.erase(f.get());
  }
  R.quiesce();  // pending errors stay for the streams' own next wait
  dlclose(m->dl);
  return hxSuccess;
}

hxError_t hxModuleGetFunction(hxFunction_t* function, hxModule_t module, const char* name) {
  HX_GATE("hxModuleGetFunction");
  if (!function || !name) return fail(hxErrorInvalidValue);
  std::lock_guard<std::mutex> lk(R.mu);
  auto it = R.modules.find(reinterpret_cast<hxrt::Module*>(module));
  if (it == R.modules.end()) return fail(hxErrorInvalidResourceHandle);
  hxrt::Module& m = *it->second;
  auto f = m.functions.find(name);
  if (f == m.functions.end()) {
    const auto* d = static_cast<const hxKernelDescriptor*>(dlsym(m.dl, name));
    if (!d) return fail(hxErrorNotFound);
    // dlsym also finds the module's dependencies (the C library, ...) and any
    // other symbol: only a data object of the module itself, large enough to
    // hold a descriptor, is read as one.
    Dl_info info{};
    void* symEntry = nullptr;
    void* found = nullptr;
    struct link_map* own = nullptr;
    if (dlinfo(m.dl, RTLD_DI_LINKMAP, &own) != 0 || !dladdr1(d, &info, &symEntry, RTLD_DL_SYMENT) ||
        !symEntry || !dladdr1(d, &info, &found, RTLD_DL_LINKMAP) || found != own)
      return fail(hxErrorNotFound);
    const auto* sym = static_cast<const ElfW(Sym)*>(symEntry);
    if (ELF64_ST_TYPE(sym->st_info) != STT_OBJECT || sym->st_size < sizeof(hxKernelDescriptor) ||
        !validDescriptor(d))
      return fail(hxErrorInvalidImage);
    auto fn = std::make_unique<hxrt::Function>();
    fn->desc = d;
    fn->module = &m;
    R.functions.insert(fn.get());
    f = m.functions.emplace(name, std::move(fn)).first;
  }
  *function = reinterpret_cast<hxFunction_t>(f->second.get());
  return hxSuccess;
}

hxError_t hxModuleLaunchKernel(hxFunction_t function, unsigned int gridX, unsigned int gridY, unsigned int gridZ,
                               unsigned int blockX, unsigned int blockY, unsigned int blockZ,
                               unsigned int sharedBytes, hxStream_t stream, void** args, void** extra) {
  HX_GATE("hxModuleLaunchKernel");
  if (extra) return fail(hxErrorNotSupported);
  const hxKernelDescriptor* desc = nullptr;
  std::string arch;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    auto* f = reinterpret_cast<hxrt::Function*>(function);
    if (!R.functions.count(f)) return fail(hxErrorInvalidResourceHandle);
    desc = f->desc;
    arch = f->module->arch;
  }
  return fail(R.launch(desc, arch, dim3(gridX, gridY, gridZ), dim3(blockX, blockY, blockZ), sharedBytes, stream,
                       args));
}

}  // extern "C"

// ---- test API --------------------------------------------------------------------------------

namespace hx::testing {

hxError_t reloadConfiguration() {
  hxrt::Runtime& R = rt();
  R.drainAll(0, true);
  return R.configureFromEnv(false);
}

static hxError_t applyTopology(bool ok, std::shared_ptr<hxcfg::Topology> t, const std::string& err) {
  hxrt::Runtime& R = rt();
  if (!ok) {
    std::fprintf(stderr, "hxruntime: %s\n", err.c_str());
    return hxErrorInitializationError;
  }
  R.drainAll(0, true);
  std::lock_guard<std::mutex> lk(R.mu);
  R.setTopologyLocked(std::move(t));
  return hxSuccess;
}

hxError_t loadTopologyFile(const std::string& path) {
  auto t = std::make_shared<hxcfg::Topology>();
  std::string err;
  const bool ok = hxcfg::loadTopologyFile(path, *t, err);
  return applyTopology(ok, t, err);
}

hxError_t loadTopologyText(const std::string& text) {
  auto t = std::make_shared<hxcfg::Topology>();
  std::string err;
  const bool ok = hxcfg::parseTopology(text, *t, err);
  t->source = "text";
  return applyTopology(ok, t, err);
}

hxError_t setFaults(const std::string& spec) {
  std::string err;
  if (!rt().faults.parse(spec, err)) {
    rt().faults.clear();
    return hxErrorInvalidValue;
  }
  return hxSuccess;
}

void clearFaults() { rt().faults.clear(); }

void setLazyAllocThreshold(size_t bytes) { rt().lazyThreshold.store(bytes); }

size_t deviceMemoryInUse(int dev) {
  if (dev < 0 || dev >= hxrt::kMaxDevices) return 0;
  return rt().deviceUsed[dev].load();
}

void enableTrace(bool on) { rt().trace.enable(on); }
std::vector<TraceRecord> traceRecords() { return rt().trace.records(); }
void clearTrace() { rt().trace.clear(); }

}  // namespace hx::testing
