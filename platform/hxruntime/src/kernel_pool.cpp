// The kernel pool: threads that run the blocks of queued launches beside
// the stream worker that launched them.
#include "runtime_internal.h"

namespace hxrt {
namespace {

void launch_fail(const hxKernelContext* c, int code) {
  auto* l = static_cast<Launch*>(c->launch);
  int expected = 0;
  l->error.compare_exchange_strong(expected, code ? code : static_cast<int>(hxErrorLaunchFailure));
}

// `sharedMem`: the block's shared memory, kept by the caller for its run of
// blocks (not a thread_local: one with a destructor, first touched on a pool
// thread while memory is short, would end the process in the C library).
void run_block(Launch& l, uint64_t b, std::vector<unsigned char>& sharedMem) {
  hxKernelContext c{};
  c.abiVersion = HX_KERNEL_ABI_VERSION;
  c.device = l.device;
  c.gridDim = l.grid;
  c.blockDim = l.block;
  const uint64_t gx = l.grid.x, gy = l.grid.y;
  c.blockIdx =
      dim3(static_cast<unsigned>(b % gx), static_cast<unsigned>((b / gx) % gy), static_cast<unsigned>(b / (gx * gy)));
  c.blockLinear = b;
  c.threadsPerBlock = l.threads;
  c.argCount = l.desc->argCount;
  c.args = l.argv.data();
  c.sharedBytes = l.shared;
  c.failFn = launch_fail;
  c.launch = &l;
  // Pool threads run this too: nothing thrown may leave it.
  try {
    if (l.shared) {
      if (sharedMem.size() < l.shared) sharedMem.resize(l.shared);
      c.sharedMem = sharedMem.data();
    }
  } catch (const std::bad_alloc&) {
    launch_fail(&c, hxErrorMemoryAllocation);
    return;
  }
  try {
    l.desc->body(&c);
  } catch (const std::bad_alloc&) {
    launch_fail(&c, hxErrorMemoryAllocation);
  } catch (...) {
    launch_fail(&c, hxErrorLaunchFailure);
  }
}

// CPUs this process may run on.
unsigned allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 2;
}

}  // namespace

void run_blocks(Launch& l) {
  std::vector<unsigned char> shared_mem;
  for (;;) {
    const uint64_t first = l.next.fetch_add(l.chunk, std::memory_order_relaxed);
    if (first >= l.total) return;
    const uint64_t end = std::min(l.total, first + l.chunk);
    for (uint64_t b = first; b < end; ++b) run_block(l, b, shared_mem);
    if (l.done.fetch_add(end - first, std::memory_order_acq_rel) + (end - first) == l.total) {
      std::lock_guard<std::mutex> lk(l.mu);
      l.finished = true;
      l.cv.notify_all();
    }
  }
}

void Pool::start() {
  // One thread per CPU this process may run on, less the one the launching
  // stream worker takes: it runs blocks of its own kernels too.
  unsigned n = allowed_cpus();
  n = n > 1 ? n - 1 : 1;
  // Fewer threads than asked for still work: the stream that launches a
  // kernel runs its blocks too.
  try {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  } catch (const std::exception&) {
    std::fprintf(stderr, "hxruntime: kernel pool started with %zu of %u threads\n", threads_.size(), n);
  }
}

void Pool::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The process may end from a kernel running on one of these threads.
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  threads_.clear();
}

void Pool::submit(const std::shared_ptr<Launch>& l) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    try {
      jobs_.push_back(l);
    } catch (const std::bad_alloc&) {
      return;  // the launching stream runs every block itself
    }
  }
  cv_.notify_all();
}

void Pool::retire(const std::shared_ptr<Launch>& l) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = std::find(jobs_.begin(), jobs_.end(), l);
  if (it != jobs_.end()) jobs_.erase(it);
}

void Pool::loop() {
  for (;;) {
    std::shared_ptr<Launch> job;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = jobs_.front();
    }
    run_blocks(*job);
    retire(job);
  }
}

}  // namespace hxrt
