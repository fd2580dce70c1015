// The worker, queues and status protocol shared by decoders and encoders.
#include "codec_base.h"

#include <new>
#include <type_traits>

#include "avshared/threaded_open.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace hxvid {
namespace {

// One step of the worker: nothing thrown may end the thread (and with it the
// process). An allocation that fails is the engine's out-of-memory code,
// reported as the step's error; the instance goes on with its next input.
template <class Step>
int worker_step(Step&& step) noexcept {
  // Steps whose lambda returns nothing count as success (0); otherwise the lambda's own code is
  // passed through. Any other exception becomes hxErrorUnknown, so the worker loop always gets a
  // code back.
  try {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
      return 0;
    } else {
      return step();
    }
  } catch (const std::bad_alloc&) {
    return hxErrorNoMemory;
  } catch (...) {
    return hxErrorUnknown;
  }
}

}  // namespace

void AvFree::operator()(AVCodecContext* p) const { avshared::free_encoder_context(&p); }
void AvFree::operator()(AVCodecParserContext* p) const { av_parser_close(p); }
void AvFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void AvFree::operator()(AVFrame* p) const { av_frame_free(&p); }

// Power-test mode on this instance adds one to the device's power_test counter, so it is removed
// here. Outputs still handed out and never freed were counted in leaks().frames, and that count is
// taken back here.
Codec::~Codec() {
  if (power_test_) counters(device).power_test.fetch_sub(1);
  for (Input& in : input_) av_frame_free(&in.frame);
  leaks().frames.fetch_sub(static_cast<int64_t>(handed_out_.size()));
}

hxError_t Codec::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (started_) return hxSuccess;
  // The thread's lambda holds a shared pointer to the instance, so the instance outlives the
  // worker until run() returns.
  auto self = shared_from_this();
  // The thread count goes up before the thread exists. It comes down at the end of run(), or just
  // below if std::thread fails to start, which throws a std::system_error.
  leaks().threads.fetch_add(1);
  try {
    worker_ = std::thread([self] { static_cast<Codec*>(self.get())->run(); });
    worker_id_ = worker_.get_id();
  } catch (const std::exception&) {
    leaks().threads.fetch_sub(1);
    return hxErrorNoMemory;
  }
  started_ = true;
  return hxSuccess;
}

// closing_ is set under the lock, so run() cannot miss it between its check and its wait. run()
// tests closing_ before anything else and leaves at once.
void Codec::shutdown() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself. When shutdown is called from inside a callback, the worker is
  // detached and finishes on its own after the callback returns.
  if (!worker_.joinable()) return;
  // Closed from one of its own callbacks: the worker ends when the callback returns.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void Codec::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // The worker wakes for a close, a stop not yet answered, queued input, or an ended input not
    // yet drained. The branches below are taken in that order of priority.
    cv_.wait(lk,
             [&] { return closing_ || (stop_asked_ && !ended_) || !input_.empty() || (input_ended_ && !flushed_); });
    if (closing_) break;
    if (stop_asked_ && !ended_) {
      // The queue is taken out under the lock. All end flags are set together, so submit refuses
      // new input and the flush branch never runs after a stop.
      std::deque<Input> dropped;
      dropped.swap(input_);
      input_ended_ = flushed_ = ended_ = true;
      end_status_ = hxVpuTaskEnd;
      cv_.notify_all();
      lk.unlock();
      // Each dropped input still gets its input callback, so the caller learns its input was
      // consumed, and its frame copy is freed.
      for (Input& in : dropped) {
        worker_step([&] { input_done(in.info); });
        av_frame_free(&in.frame);
      }
      worker_step([&] { drop_codec_state(); });
      worker_step([&] { post_event(hxVpuTaskStartStopImmediately, 0); });
      worker_step([&] { post_event(hxVpuTaskEnd, 0); });
      lk.lock();
      continue;
    }
    if (!input_.empty()) {
      // Input is taken one at a time. Releasing the lock lets submitters and GetFrame run while
      // process() works.
      Input in = std::move(input_.front());
      input_.pop_front();
      cv_.notify_all();  // room for a waiting submitter
      lk.unlock();
      // The picture or packet was copied when it was submitted: its memory is free.
      const int rc = worker_step([&] {
        input_done(in.info);
        return process(in);
      });
      av_frame_free(&in.frame);
      // Any nonzero code from process(), including hxErrorNoMemory from worker_step, goes to the
      // decode-error action.
      if (rc) worker_step([&] { report_error(rc); });
      lk.lock();
      // This records which ticket the worker has finished. A synchronous submit waiting for that
      // ticket is woken by the notify below.
      consumed_ = in.ticket;
      cv_.notify_all();
      continue;
    }
    // End of input: drain the codec, then announce the end.
    lk.unlock();
    // Flush runs once: flushed_ keeps the wait predicate from firing for it again. ended_ keeps
    // the end event from being posted twice, for example after a stop already posted one.
    if (const int rc = worker_step([&] { return flush(); })) worker_step([&] { report_error(rc); });
    lk.lock();
    flushed_ = true;
    if (!ended_) {
      ended_ = true;
      cv_.notify_all();
      lk.unlock();
      worker_step([&] { post_event(hxVpuTaskEnd, 0); });
      lk.lock();
    }
  }
  lk.unlock();
  leaks().threads.fetch_sub(1);
}

hxError_t Codec::submit(Input in, bool wait) {
  // A refused input's copy goes away with it.
  auto refuse = [&in](hxError_t e) {
    av_frame_free(&in.frame);
    return e;
  };
  std::unique_lock<std::mutex> lk(mu_);
  if (!configured_) return refuse(hxErrorVpuNotConfigured);
  auto closed = [&] { return input_ended_ || ended_ || stop_asked_ || closing_; };
  if (closed()) return refuse(hxErrorVpuTaskEnded);
  // The loop checks for room again after each wake, because another submitter may have taken the
  // free slot first. Non-blocking mode, or a caller passing wait false, gets hxErrorVpuBusy
  // instead of waiting.
  while (input_.size() >= input_limit_) {
    if (non_blocking_ || !wait) return refuse(hxErrorVpuBusy);
    cv_.wait(lk, [&] { return input_.size() < input_limit_ || closed(); });
    if (closed()) return refuse(hxErrorVpuTaskEnded);
  }
  // Tickets start at 1 while consumed_ starts at 0. For example, with submitted_ at 3 this input
  // gets ticket 4, and a synchronous submit returns once consumed_ reaches 4, or the task ends or
  // closes.
  in.ticket = ++submitted_;
  const int64_t ticket = in.ticket;
  input_.push_back(std::move(in));
  in_fps_.count();
  cv_.notify_all();
  if (sync_) cv_.wait(lk, [&] { return consumed_ >= ticket || ended_ || closing_; });
  return hxSuccess;
}

void Codec::deliver(Output out) {
  // The info is copied before `out` is moved into ready_. A GetFrame on another thread may take
  // and free that output before the callback runs, and the callback gets this copy.
  hxVpuFrameInfo announce = out.info;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ready_.push_back(std::move(out));
  }
  out_fps_.count();
  const hxVPUFrameCallback cb = callbacks();
  if (cb.output_cb) cb.output_cb(cb.output_param, &announce);
}

hxVPUFrameCallback Codec::callbacks() {
  // Callbacks are copied under the lock, so they can be replaced at any time while the copy is
  // called without the lock.
  std::lock_guard<std::mutex> lk(mu_);
  return cb_;
}

void Codec::input_done(hxVpuFrameInfo& info) {
  const hxVPUFrameCallback cb = callbacks();
  if (cb.input_cb) cb.input_cb(cb.input_param, &info);
}

void Codec::post_event(uint32_t status, uint32_t buff_len) {
  hxVpuFrameInfo ev{};
  ev.task_status = status;
  ev.buff_len = buff_len;
  const hxVPUFrameCallback cb = callbacks();
  if (cb.output_cb) cb.output_cb(cb.output_param, &ev);
}

void Codec::report_error(int code) {
  hxVPUSpecialCallback cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cb = error_cb_;
  }
  if (!cb.callback_fn) return;
  // When a parameter block is registered, its err_code is filled in before the callback reads it.
  if (cb.param) static_cast<hxVPUDecodeErrorParameter*>(cb.param)->err_code = code;
  cb.callback_fn(cb.param);
}

hxError_t Codec::finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!configured_) return hxErrorVpuNotConfigured;
    // Repeated calls, or calls after the end, succeed without changing anything.
    if (input_ended_ || ended_) return hxSuccess;
    input_ended_ = true;
  }
  cv_.notify_all();
  return hxSuccess;
}

hxError_t Codec::stop_now() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!configured_) return hxErrorVpuNotConfigured;
    if (ended_) return hxSuccess;
    stop_asked_ = true;
  }
  cv_.notify_all();
  return hxSuccess;
}

hxError_t Codec::get_frame(hxVpuFrameInfo* out) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!ready_.empty()) {
    // Room for its record first: a picture leaves the queue only when it can
    // be handed out (else the call fails as out of memory and it stays).
    handed_out_.reserve(handed_out_.size() + 1);
    Output o = std::move(ready_.front());
    ready_.pop_front();
    *out = o.info;
    handed_out_.push_back(std::move(o));
    leaks().frames.fetch_add(1);
    return hxSuccess;
  }
  *out = hxVpuFrameInfo{};
  // With nothing ready, an ended instance reports end_status_ with success. Otherwise the caller
  // gets hxErrorNotReady.
  if (ended_) {
    out->task_status = end_status_;
    return hxSuccess;
  }
  return hxErrorNotReady;
}

hxError_t Codec::free_frame(const hxVpuFrameInfo* f) {
  if (!f || !f->addr) return hxErrorInvalidValue;
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = handed_out_.begin(); it != handed_out_.end(); ++it) {
    // Outputs are matched by address alone. recycle() runs under the lock, and the notify wakes
    // anything waiting for a returned buffer.
    if (it->info.addr != f->addr) continue;
    recycle(*it);
    handed_out_.erase(it);
    leaks().frames.fetch_sub(1);
    cv_.notify_all();
    return hxSuccess;
  }
  return hxErrorInvalidValue;
}

bool Codec::common_control(hxVPUControlType code, void* value, hxError_t& rc) {
  rc = hxSuccess;
  // For every code handled here, the function returns true with rc set. Any other code returns
  // false for the kind's own controls.
  switch (code) {
    case hxFreeOutputFrame:
      rc = free_frame(static_cast<const hxVpuFrameInfo*>(value));
      return true;
    case hxSetNoneBlockMode: {
      std::lock_guard<std::mutex> lk(mu_);
      non_blocking_ = true;
      return true;
    }
    case hxStopCodecWhenFinish:
      rc = finish();
      return true;
    case hxStopImmediately:
      rc = stop_now();
      return true;
    case hxSetFrameCallback: {
      if (!value) {
        rc = hxErrorInvalidValue;
        return true;
      }
      std::lock_guard<std::mutex> lk(mu_);
      cb_ = *static_cast<const hxVPUFrameCallback*>(value);  // any time; later events use it
      return true;
    }
    case hxSetActionCallBack: {
      const auto* cb = static_cast<const hxVPUSpecialCallback*>(value);
      std::lock_guard<std::mutex> lk(mu_);
      if (!cb)
        rc = hxErrorInvalidValue;
      else if (cb->action_id == hxVPUDecodeErrorCb)
        error_cb_ = *cb;
      else if (cb->action_id == hxVPUSpsCb)
        sps_cb_ = *cb;
      else
        rc = hxErrorInvalidValue;
      return true;
    }
    case hxPowerTestEnable: {
      if (!value || *static_cast<const uint64_t*>(value) > 1) {
        rc = hxErrorInvalidValue;
        return true;
      }
      const uint64_t on = *static_cast<const uint64_t*>(value);
      std::lock_guard<std::mutex> lk(mu_);
      // The device counter changes only when the setting flips, so enabling twice counts once and
      // disabling undoes it.
      if (on != power_test_) {
        if (on)
          counters(device).power_test.fetch_add(1);
        else
          counters(device).power_test.fetch_sub(1);
      }
      power_test_ = on;
      return true;
    }
    case hxSetSignalPolling:
      // Any non-null value is accepted, and nothing is stored.
      if (!value) rc = hxErrorInvalidValue;
      return true;
    case hxCodecSync: {
      // The cast turns negative values into large unsigned ones, so only 0 and 1 pass. For
      // example, -1 becomes 4294967295, which is more than 1.
      if (!value || static_cast<uint32_t>(*static_cast<const int32_t*>(value)) > 1) {
        rc = hxErrorInvalidValue;
        return true;
      }
      std::lock_guard<std::mutex> lk(mu_);
      sync_ = *static_cast<const int32_t*>(value) == 1;
      return true;
    }
    case hxGetPerformanceInfo: {
      if (!value) {
        rc = hxErrorInvalidValue;
        return true;
      }
      auto* p = static_cast<hxVPUFpsPerfInfo*>(value);
      out_fps_.read(p->out_fps_max, p->out_fps_min, p->out_fps_avg);
      in_fps_.read(p->in_fps_max, p->in_fps_min, p->in_fps_avg);
      return true;
    }
    case hxGetFrameCounter: {
      if (!value) {
        rc = hxErrorInvalidValue;
        return true;
      }
      const DeviceCounters& c = counters(device);
      *static_cast<uint64_t*>(value) = kind == Kind::Decoder ? c.decoded.load() : c.encoded.load();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace hxvid
