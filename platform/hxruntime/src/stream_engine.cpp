// Stream workers: the FIFO queue of each stream, synchronous runs, waits,
// and kernel launches queued on a stream.
#include "runtime_internal.h"

namespace hxrt {

std::shared_ptr<Stream> Runtime::make_stream(int device, uint64_t id) {
  auto s = std::make_shared<Stream>();
  s->device = device;
  s->id = id;
  Stream* raw = s.get();
  try {
    s->worker = std::thread([this, raw] { worker_loop(*raw); });
  } catch (const std::exception&) {
    return nullptr;  // no thread to be had
  }
  return s;
}

void Runtime::worker_loop(Stream& s) {
  t_workerOf = &s;
  std::unique_lock<std::mutex> lk(s.mu);
  for (;;) {
    s.work_cv.wait(lk, [&] { return s.stop || (!s.queue.empty() && !s.busy); });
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
    finish_locked(s, task, rc);
  }
}

int Runtime::execute(Stream& s, Task& task) {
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

void Runtime::finish_locked(Stream& s, Task& task, int rc) {
  if (task.result)
    *task.result = rc;
  else if (rc && !s.pending_error)
    s.pending_error = rc;
  s.busy = false;
  ++s.completed;
  s.done_cv.notify_all();
  s.work_cv.notify_one();
}

hxError_t Runtime::enqueue(Stream& s, Task task) {
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.stop) return hxErrorInvalidResourceHandle;
  s.queue.push_back(std::move(task));
  ++s.enqueued;
  s.work_cv.notify_one();
  return hxSuccess;
}

int Runtime::run_sync(Stream& s, Task task) {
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
    s.done_cv.notify_all();
    s.work_cv.notify_one();
    return rc;
  }
  if (s.stop) return hxErrorInvalidResourceHandle;
  int rc = 0;
  task.result = &rc;
  s.queue.push_back(std::move(task));
  const uint64_t ticket = ++s.enqueued;
  s.work_cv.notify_one();
  s.done_cv.wait(lk, [&] { return s.completed >= ticket; });
  return rc;
}

int Runtime::drain(Stream& s) {
  // A host function cannot wait for the stream it runs on.
  if (t_workerOf == &s) return hxErrorNotSupported;
  std::unique_lock<std::mutex> lk(s.mu);
  const uint64_t ticket = s.enqueued;
  s.done_cv.wait(lk, [&] { return s.completed >= ticket; });
  const int e = s.pending_error;
  s.pending_error = 0;
  return e;
}

void Runtime::quiesce() {
  for (auto& s : streams_of(0, true)) {
    if (t_workerOf == s.get()) continue;
    std::unique_lock<std::mutex> lk(s->mu);
    const uint64_t ticket = s->enqueued;
    s->done_cv.wait(lk, [&] { return s->completed >= ticket; });
  }
}

void Runtime::stop_stream(Stream& s) {
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.stop = true;
  }
  s.work_cv.notify_all();
  if (!s.worker.joinable()) return;
  // The process may end from a host function of this very stream.
  if (s.worker.get_id() == std::this_thread::get_id())
    s.worker.detach();
  else
    s.worker.join();
}

std::shared_ptr<Stream> Runtime::default_stream(int dev) {
  std::lock_guard<std::mutex> lk(mu);
  auto& s = defaults[dev];
  if (!s) s = make_stream(dev, 0);
  return s;
}

hxError_t Runtime::resolve(hxStream_t h, std::shared_ptr<Stream>& out) {
  if (!h) {
    int dev = 0;
    if (hxError_t e = current_device(dev)) return e;
    out = default_stream(dev);
    return out ? hxSuccess : hxErrorMemoryAllocation;
  }
  std::lock_guard<std::mutex> lk(mu);
  auto it = streams.find(reinterpret_cast<Stream*>(h));
  if (it == streams.end()) return hxErrorInvalidResourceHandle;
  out = it->second;
  return hxSuccess;
}

std::vector<std::shared_ptr<Stream>> Runtime::streams_of(int dev, bool all) {
  std::vector<std::shared_ptr<Stream>> out;
  std::lock_guard<std::mutex> lk(mu);
  for (int d = 0; d < kMaxDevices; ++d)
    if (defaults[d] && (all || d == dev)) out.push_back(defaults[d]);
  for (auto& [raw, s] : streams)
    if (all || s->device == dev) out.push_back(s);
  return out;
}

int Runtime::drain_all(int dev, bool all) {
  int first = 0;
  for (auto& s : streams_of(dev, all)) {
    if (t_workerOf == s.get()) continue;
    const int e = drain(*s);
    if (e && !first) first = e;
  }
  return first;
}

hxError_t Runtime::launch(const hxKernelDescriptor* desc, const std::string& arch, dim3 grid, dim3 block, size_t shared,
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
    task.rec.shared_bytes = shared;
    task.rec.kernel = desc->name ? desc->name : "";
  }
  task.fn = [this, l]() -> int {
    if (int code = faults.on_kernel()) return code;
    if (l->total == 0) return 0;
    if (l->total > 1) pool.submit(l);
    run_blocks(*l);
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

}  // namespace hxrt
