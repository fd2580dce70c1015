// One instance of the runtime's video engine (a decoder or an encoder), owned
// by the stage that opened it and shared with the frames or packets it gave
// out.
#pragma once

#include <memory>
#include <mutex>
#include <new>

#include "hx/hx_video.h"

// The engine's calls of one kind of instance.
struct DecoderEngineCalls {
  static constexpr auto open = hxVpudOpen;
  static constexpr auto close = hxVpudClose;
  static constexpr auto ctrl = hxVpudCtrl;
  static constexpr auto put = hxVpudPutFrame;
  static constexpr auto get = hxVpudGetFrame;
};
struct EncoderEngineCalls {
  static constexpr auto open = hxVpueOpen;
  static constexpr auto close = hxVpueClose;
  static constexpr auto ctrl = hxVpueCtrl;
  static constexpr auto put = hxVpuePutFrame;
  static constexpr auto get = hxVpueGetFrame;
};

// An open engine instance, closed once: by its stage (Close), or when its last
// holder lets go (a decoder's ended pass, its last frame back). The engine's
// handle never leaves it. A frame or packet goes back, and an output buffer is
// handed over, under the lock that the close takes: once closed the instance
// reaches the engine no more, so one given back late never reaches the
// instance that a later open got at the same address.
template <class Calls>
class EngineInstance {
 public:
  // A new instance, or null with the engine's refusal in `r`; short of memory
  // for its record, the opened instance is closed and `r` is
  // hxErrorMemoryAllocation.
  static std::shared_ptr<EngineInstance> Open(hxError_t& r) {
    hxVPUInst handle = nullptr;
    r = Calls::open(&handle);
    if (r != hxSuccess) return nullptr;
    try {
      return std::shared_ptr<EngineInstance>(new EngineInstance(handle));
    } catch (const std::bad_alloc&) {
      Calls::close(handle);
      r = hxErrorMemoryAllocation;
      return nullptr;
    }
  }
  ~EngineInstance() { Close(); }
  EngineInstance(const EngineInstance&) = delete;
  EngineInstance& operator=(const EngineInstance&) = delete;

  // The stage's own calls (configuration, submission, fetch, end), made from
  // its threads and the engine's callbacks while the stage holds it open.
  hxError_t Control(hxVPUControlType code, void* value) { return Calls::ctrl(handle_, code, value); }
  hxError_t Put(hxVpuFrameInfo& frame) { return Calls::put(handle_, &frame, nullptr); }
  hxError_t Get(hxVpuFrameInfo& frame) { return Calls::get(handle_, &frame, nullptr); }

  // From any thread, under the close's lock. A frame or packet fetched from
  // this instance goes back (hxFreeOutputFrame); nothing once closed.
  void GiveBack(hxVpuFrameInfo& frame) {
    std::lock_guard<std::mutex> g(lock_);
    if (!closed_) Calls::ctrl(handle_, hxFreeOutputFrame, &frame);
  }
  // An output buffer handed to the engine; hxErrorNotReady once closed
  // (nothing to hand it to).
  hxError_t HandOver(hxVpuUserData& user) {
    std::lock_guard<std::mutex> g(lock_);
    return closed_ ? hxErrorNotReady : Calls::put(handle_, nullptr, &user);
  }
  // Marked closed under the lock; the engine's close, which waits for its
  // thread (whose callbacks may give a frame back), comes after it.
  void Close() {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (closed_) return;
      closed_ = true;
    }
    Calls::close(handle_);
  }

 private:
  explicit EngineInstance(hxVPUInst handle) : handle_(handle) {}
  std::mutex lock_;
  const hxVPUInst handle_;
  bool closed_ = false;  // lock_
};

using DecodeInstance = EngineInstance<DecoderEngineCalls>;
using EncodeInstance = EngineInstance<EncoderEngineCalls>;
