// The runtime's stream part: the stream and event tables, each stream's FIFO
// queue and worker, synchronous runs and waits.
#include "runtime_internal.h"

namespace hxrt {

std::shared_ptr<Stream> Streams::make_stream(int device, uint64_t id) {
  std::shared_ptr<Stream> s;
  try {
    s = std::make_shared<Stream>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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

void Streams::worker_loop(Stream& s) {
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

int Streams::execute(Stream& s, Task& task) {
  int rc = 0;
  try {
    rc = task.fn();
  } catch (const std::bad_alloc&) {
    rc = hxErrorMemoryAllocation;
  } catch (...) {
    rc = hxErrorLaunchFailure;
  }
  if (task.traced) {
    task.rec.status = rc;
    task.rec.device = s.device;
    task.rec.stream = s.id;
    trace_.add(std::move(task.rec));
  }
  return rc;
}

void Streams::finish_locked(Stream& s, Task& task, int rc) {
  if (task.result)
    *task.result = rc;
  else if (rc && !s.pending_error)
    s.pending_error = rc;
  s.busy = false;
  ++s.completed;
  s.done_cv.notify_all();
  s.work_cv.notify_one();
}

hxError_t Streams::enqueue(Stream& s, Task task) {
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.stop) return hxErrorInvalidResourceHandle;
  try {
    s.queue.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return hxErrorMemoryAllocation;  // not queued: no wait counts on it
  }
  ++s.enqueued;
  s.work_cv.notify_one();
  return hxSuccess;
}

int Streams::run_sync(Stream& s, Task task) {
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
  try {
    s.queue.push_back(std::move(task));
  } catch (const std::bad_alloc&) {
    return hxErrorMemoryAllocation;
  }
  const uint64_t ticket = ++s.enqueued;
  s.work_cv.notify_one();
  s.done_cv.wait(lk, [&] { return s.completed >= ticket; });
  return rc;
}

int Streams::drain(Stream& s) {
  // A host function cannot wait for the stream it runs on.
  if (t_workerOf == &s) return hxErrorNotSupported;
  std::unique_lock<std::mutex> lk(s.mu);
  const uint64_t ticket = s.enqueued;
  s.done_cv.wait(lk, [&] { return s.completed >= ticket; });
  const int e = s.pending_error;
  s.pending_error = 0;
  return e;
}

void Streams::quiesce() noexcept {
  // Freeing needs no memory, so neither does this wait: no list of the
  // streams is made. The default streams by device, then the table's streams
  // in the order of their addresses, one at a time, each held while it is
  // waited for (the table's lock is let go first).
  auto wait_for = [](Stream& s) {
    if (t_workerOf == &s) return;
    std::unique_lock<std::mutex> lk(s.mu);
    const uint64_t ticket = s.enqueued;
    s.done_cv.wait(lk, [&] { return s.completed >= ticket; });
  };
  for (int d = 0; d < kMaxDevices; ++d) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      s = defaults_[d];
    }
    if (s) wait_for(*s);
  }
  const Stream* last = nullptr;
  for (;;) {
    std::shared_ptr<Stream> next;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& [raw, s] : streams_)
        if ((!last || std::less<const Stream*>()(last, raw)) && (!next || std::less<const Stream*>()(raw, next.get())))
          next = s;
    }
    if (!next) return;
    last = next.get();
    wait_for(*next);
  }
}

void Streams::stop_stream(Stream& s) {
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

std::shared_ptr<Stream> Streams::default_stream(int dev) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& s = defaults_[dev];
  if (!s && !closed_) s = make_stream(dev, 0);
  return s;
}

namespace {

// The entry of a handle in one of the tables.
template <class T, class Handle>
hxError_t look_up(const std::unordered_map<T*, std::shared_ptr<T>>& table, Handle h, std::shared_ptr<T>& out) {
  auto it = table.find(reinterpret_cast<T*>(h));
  if (it == table.end()) return hxErrorInvalidResourceHandle;
  out = it->second;
  return hxSuccess;
}

}  // namespace

hxError_t Streams::find(hxStream_t h, std::shared_ptr<Stream>& out) {
  std::lock_guard<std::mutex> lk(mu_);
  return look_up(streams_, h, out);
}

std::shared_ptr<Stream> Streams::create(int device) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = next_stream_id_++;
  }
  auto s = make_stream(device, id);
  if (!s) return nullptr;
  try {
    std::lock_guard<std::mutex> lk(mu_);
    streams_[s.get()] = s;
  } catch (const std::bad_alloc&) {
    stop_stream(*s);  // no room in the table: its worker ends with it
    return nullptr;
  }
  return s;
}

hxError_t Streams::remove(hxStream_t h, std::shared_ptr<Stream>& out) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = streams_.find(reinterpret_cast<Stream*>(h));
  if (it == streams_.end()) return hxErrorInvalidResourceHandle;
  // A host function cannot destroy the stream it runs on.
  if (t_workerOf == it->second.get()) return hxErrorNotSupported;
  out = it->second;
  streams_.erase(it);
  return hxSuccess;
}

std::vector<std::shared_ptr<Stream>> Streams::streams_of(int dev, bool all) {
  std::vector<std::shared_ptr<Stream>> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (int d = 0; d < kMaxDevices; ++d)
    if (defaults_[d] && (all || d == dev)) out.push_back(defaults_[d]);
  for (auto& [raw, s] : streams_)
    if (all || s->device == dev) out.push_back(s);
  return out;
}

int Streams::drain_all(int dev, bool all) {
  int first = 0;
  for (auto& s : streams_of(dev, all)) {
    if (t_workerOf == s.get()) continue;
    const int e = drain(*s);
    if (e && !first) first = e;
  }
  return first;
}

void Streams::shutdown() {
  // One stream at a time, taken out of the tables (every call is refused by
  // now): nothing is allocated, so memory that ran out cannot stop it.
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;  // no default stream is made any more
  }
  for (;;) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& d : defaults_)
        if (d) {
          s = std::move(d);
          break;
        }
      if (!s && !streams_.empty()) {
        auto it = streams_.begin();
        s = std::move(it->second);
        streams_.erase(it);
      }
    }
    if (!s) return;
    drain(*s);
    stop_stream(*s);
  }
}

std::shared_ptr<Event> Streams::add_event() {
  auto e = std::make_shared<Event>();
  std::lock_guard<std::mutex> lk(mu_);
  events_[e.get()] = e;
  return e;
}

hxError_t Streams::find_event(hxEvent_t h, std::shared_ptr<Event>& out) {
  std::lock_guard<std::mutex> lk(mu_);
  return look_up(events_, h, out);
}

bool Streams::erase_event(hxEvent_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  return events_.erase(reinterpret_cast<Event*>(h)) != 0;
}

}  // namespace hxrt
