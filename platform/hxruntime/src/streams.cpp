// Stream and event calls.
#include "runtime_internal.h"

using hxrt::fail;
using hxrt::rt;

extern "C" {

// ---- streams and events ---------------------------------------------------------------

hxError_t hxStreamCreate(hxStream_t* stream) {
  // The new stream belongs to the current device; create returns null both when allocation fails
  // and when no worker thread can be started, and both are reported as a memory error. The handle
  // given out is the Stream's own address, which is the key that find and remove look up in the
  // table.
  return hxrt::entry("hxStreamCreate", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    if (!stream) return fail(hxErrorInvalidValue);
    int dev = 0;
    if (hxError_t e = R.config.current_device(dev)) return fail(e);
    auto s = R.streams.create(dev);
    if (!s) return fail(hxErrorMemoryAllocation);
    call_trace_.stream(s->id);
    *stream = reinterpret_cast<hxStream_t>(s.get());
    return hxSuccess;
  });
}

hxError_t hxStreamDestroy(hxStream_t stream) {
  return hxrt::entry("hxStreamDestroy", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    if (!stream) return fail(hxErrorInvalidResourceHandle);
    std::shared_ptr<hxrt::Stream> s;
    // Taking the stream out of the table first means later lookups of this handle fail while it
    // drains; remove also refuses with NotSupported when called from a host function running on
    // this stream.
    if (hxError_t e = R.streams.remove(stream, s)) return fail(e);
    call_trace_.stream(s->id);
    // Every queued task runs before the worker is joined; the first unclaimed error that drain
    // returns is dropped here.
    R.streams.drain(*s);
    R.streams.stop_stream(*s);
    return hxSuccess;
  });
}

hxError_t hxStreamSynchronize(hxStream_t stream) {
  return hxrt::entry("hxStreamSynchronize", [&](hxrt::Runtime& R, hxrt::CallTrace& call_trace_) {
    std::shared_ptr<hxrt::Stream> s;
    if (hxError_t e = R.resolve(stream, s)) return fail(e);
    call_trace_.stream(s->id);
    // drain returns the first error from a task that had no result slot, then clears it, so a
    // second synchronize with no new failures returns success.
    return fail(static_cast<hxError_t>(R.streams.drain(*s)));
  });
}

hxError_t hxLaunchHostFunc(hxStream_t stream, void (*fn)(void* user), void* user) {
  return hxrt::entry("hxLaunchHostFunc", [&](hxrt::Runtime& R) {
    if (!fn) return fail(hxErrorInvalidValue);
    std::shared_ptr<hxrt::Stream> s;
    if (hxError_t e = R.resolve(stream, s)) return fail(e);
    hxrt::Task t;
    // The host function returns nothing, so the task reports 0; only an exception from fn becomes
    // an error (bad_alloc as MemoryAllocation, anything else as LaunchFailure), kept as the
    // stream's pending error for the next synchronize.
    t.fn = [fn, user]() {
      fn(user);
      return 0;
    };
    if (R.trace.on()) {
      t.traced = true;
      t.rec = hxrt::record("hostfunc", -1, 0);
    }
    return fail(R.streams.enqueue(*s, std::move(t)));
  });
}

hxError_t hxEventCreate(hxEvent_t* event) {
  return hxrt::entry("hxEventCreate", [&](hxrt::Runtime& R) {
    if (!event) return fail(hxErrorInvalidValue);
    auto e = R.streams.add_event();
    *event = reinterpret_cast<hxEvent_t>(e.get());
    return hxSuccess;
  });
}

hxError_t hxEventDestroy(hxEvent_t event) {
  return hxrt::entry("hxEventDestroy", [&](hxrt::Runtime& R) {
    if (!R.streams.erase_event(event)) return fail(hxErrorInvalidResourceHandle);
    return hxSuccess;
  });
}

hxError_t hxEventRecord(hxEvent_t event, hxStream_t stream) {
  return hxrt::entry("hxEventRecord", [&](hxrt::Runtime& R) {
    std::shared_ptr<hxrt::Event> ev;
    if (hxError_t e = R.streams.find_event(event, ev)) return fail(e);
    std::shared_ptr<hxrt::Stream> s;
    if (hxError_t e = R.resolve(stream, s)) return fail(e);
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> lk(ev->mu);
      // Each record gets the next ticket, so tickets 1, 2, 3 number this event's records in call
      // order.
      ticket = ++ev->recorded;
    }
    hxrt::Task t;
    auto stamp = [ev, ticket]() {
      const auto now = hxrt::Clock::now();
      std::lock_guard<std::mutex> lk(ev->mu);
      // stamped only moves forward: if record 2 runs on one stream before record 1 runs on
      // another, stamped becomes 2 and the later stamp for 1 leaves the time alone.
      if (ticket > ev->stamped) {
        ev->stamped = ticket;
        ev->when = now;
      }
      ev->cv.notify_all();
      return 0;
    };
    hxError_t e = hxSuccess;
    try {
      // Copying the lambda into the task's function object may allocate.
      t.fn = stamp;
    } catch (const std::bad_alloc&) {
      e = hxErrorMemoryAllocation;
    }
    if (!e) {
      if (R.trace.on()) {
        t.traced = true;
        t.rec = hxrt::record("event", -1, 0);
      }
      e = R.streams.enqueue(*s, std::move(t));
    }
    // Stamping at once lets stamped reach recorded again, so a synchronize already waiting on this
    // ticket wakes up instead of hanging.
    if (e) {
      stamp();  // refused: nobody may wait for it
      return fail(e);
    }
    return hxSuccess;
  });
}

hxError_t hxEventSynchronize(hxEvent_t event) {
  return hxrt::entry("hxEventSynchronize", [&](hxrt::Runtime& R) {
    std::shared_ptr<hxrt::Event> ev;
    if (hxError_t e = R.streams.find_event(event, ev)) return fail(e);
    std::unique_lock<std::mutex> lk(ev->mu);
    // Waits only for records made before this call; an event never recorded has both counters at 0
    // and returns at once.
    const uint64_t ticket = ev->recorded;
    ev->cv.wait(lk, [&] { return ev->stamped >= ticket; });
    return hxSuccess;
  });
}

hxError_t hxEventElapsedTime(float* ms, hxEvent_t start, hxEvent_t end) {
  return hxrt::entry("hxEventElapsedTime", [&](hxrt::Runtime& R) {
    if (!ms) return fail(hxErrorInvalidValue);
    std::shared_ptr<hxrt::Event> a, b;
    if (hxError_t e = R.streams.find_event(start, a)) return fail(e);
    if (hxError_t e = R.streams.find_event(end, b)) return fail(e);
    hxrt::Clock::time_point ta, tb;
    {
      std::lock_guard<std::mutex> lk(a->mu);
      // NotReady when either event was never recorded or its latest record has not run; the result
      // is end minus start and is negative if end was stamped first.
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
  });
}

}  // extern "C"
