// Stream and event calls.
#include "runtime_internal.h"

using hxrt::fail;
using hxrt::rt;

extern "C" {

// ---- streams and events ---------------------------------------------------------------

hxError_t hxStreamCreate(hxStream_t* stream) {
  HX_GATE("hxStreamCreate");
  if (!stream) return fail(hxErrorInvalidValue);
  int dev = 0;
  if (hxError_t e = R.current_device(dev)) return fail(e);
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(R.mu);
    id = R.next_stream_id++;
  }
  auto s = R.make_stream(dev, id);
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
  R.stop_stream(*s);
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

static hxError_t find_event(hxrt::Runtime& R, hxEvent_t h, std::shared_ptr<hxrt::Event>& out) {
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
  if (hxError_t e = find_event(R, event, ev)) return fail(e);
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
  if (hxError_t e = find_event(R, event, ev)) return fail(e);
  std::unique_lock<std::mutex> lk(ev->mu);
  const uint64_t ticket = ev->recorded;
  ev->cv.wait(lk, [&] { return ev->stamped >= ticket; });
  return hxSuccess;
}

hxError_t hxEventElapsedTime(float* ms, hxEvent_t start, hxEvent_t end) {
  HX_GATE("hxEventElapsedTime");
  if (!ms) return fail(hxErrorInvalidValue);
  std::shared_ptr<hxrt::Event> a, b;
  if (hxError_t e = find_event(R, start, a)) return fail(e);
  if (hxError_t e = find_event(R, end, b)) return fail(e);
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

}  // extern "C"
