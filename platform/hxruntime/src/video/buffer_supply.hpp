// The video decoder's supply of output buffers: the caller's buffers handed
// over (hxVpudPutFrame with a user-data record) and the engine's own device
// buffers, and which of them a picture takes.
//
// States (state()):
//  - kAwaitingCaller: no buffer handed over yet. A picture that finds no
//    buffer raises a request (pending(): its size), announced by the owner's
//    event, and waits. GetFrame seeing that request twice from outside the
//    callbacks (request_seen) turns the supply to kEngineOwned.
//  - kCallerBuffers: the caller has handed buffers over. A picture takes the
//    first free one large enough; when there are free ones but all are too
//    small it takes an engine-owned buffer; with none free it asks and waits.
//  - kOutgrown: the caller handed a buffer too small for the picture that
//    waited (refused). Pictures that find no buffer of the caller's take
//    engine-owned ones until the caller hands one over again
//    (kCallerBuffers).
//  - kEngineOwned: every picture takes an engine-owned buffer (the
//    configuration's output_dma_copy, or a caller that never handed one).
//    For good.
// Engine-owned buffers are at most kMaxEngineBuffers; a free one too small
// for a picture is replaced, and with all of them in use a picture waits for
// one to come back (take_back_engine_buffer).
//
// The supply has no lock of its own: it lives under its owner's mutex and
// wakes the owner's waiters through its condition variable. Every call but
// acquire() and give_back(), which take the lock themselves, is made with the
// lock held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hx_video.h"

namespace hxvid {

class BufferSupply {
 public:
  enum class State { kAwaitingCaller, kCallerBuffers, kOutgrown, kEngineOwned };

  // One output buffer: the caller's (memtype as handed over) or the engine's.
  struct Buf {
    void* p = nullptr;
    uint32_t len = 0;
    uint32_t memtype = hxVpuHostMemory;  // or hxVpuDeviceMemory
    bool engine = false;
  };

  // What the supply asks of its owner.
  class Owner {
   public:
    // With the lock held: true when the instance stops (acquire gives up).
    virtual bool buffers_unwanted() = 0;
    // Without the lock: announces the request for a buffer of `bytes`.
    virtual void ask_for_buffer(uint32_t bytes) = 0;

   protected:
    ~Owner() = default;
  };

  static constexpr size_t kMaxEngineBuffers = 16;

  // `mu` and `cv` are the owner's; engine buffers are made on `device`.
  BufferSupply(std::mutex& mu, std::condition_variable& cv, Owner& owner, int device)
      : mu_(mu), cv_(cv), owner_(owner), device_(device) {}
  // Releases the engine buffers that are free; the caller's are not the
  // supply's to release. Buffers handed out with pictures are the owner's.
  ~BufferSupply();
  BufferSupply(const BufferSupply&) = delete;
  BufferSupply& operator=(const BufferSupply&) = delete;

  // ---- with the lock held ----
  State state() const { return state_; }
  // Bytes of the buffer a picture waits for (0: none).
  uint32_t pending() const { return pending_len_; }
  // The configuration: engine-owned buffers for every picture, or the caller's.
  void configure(bool engine_owned) { state_ = engine_owned ? State::kEngineOwned : State::kAwaitingCaller; }
  // True when `p` is a caller buffer handed over and not yet taken.
  bool holds(const void* p) const;
  // A caller buffer of `len` bytes while a picture waits for a larger one:
  // true (refused). A caller whose buffers the pictures outgrew (it handed
  // some before) will not give a larger one: kOutgrown, and the waiting
  // picture takes an engine-owned buffer.
  bool refuses(uint32_t len);
  // A caller buffer handed over: kept for the next picture; the request, if
  // any, is answered (kEngineOwned stays).
  void hand(void* p, uint32_t len, uint32_t memtype);
  // An engine-owned buffer whose picture came back: free again.
  void take_back_engine_buffer(void* p, uint32_t len);
  // GetFrame found the request (`outside`: not from a callback): a caller
  // that asks twice and never handed a buffer over gets engine-owned ones.
  void request_seen(bool outside);
  // Caller buffers handed over and free; engine buffers made and not released.
  size_t caller_buffers() const { return caller_free_.size(); }
  size_t engine_buffers() const { return engine_total_; }

  // ---- taking the lock themselves ----
  // Waits for a buffer of `size` bytes by the state above; false when the
  // owner stops first, or with `err` hxErrorNoMemory when an engine buffer
  // cannot be made.
  bool acquire(size_t size, Buf& out, int& err);
  // A buffer taken by acquire() that carries no picture goes back to its list.
  void give_back(const Buf& b);

 private:
  // An engine buffer for `size` bytes (lock held in `lk`, let go while the
  // memory is made); false when none can be had now (`wait`) or made (`err`).
  bool engine_buffer(std::unique_lock<std::mutex>& lk, size_t size, Buf& out, int& err, bool& wait);

  std::mutex& mu_;
  std::condition_variable& cv_;
  Owner& owner_;
  const int device_;

  State state_ = State::kAwaitingCaller;
  uint32_t pending_len_ = 0;  // bytes of the buffer a picture waits for (0: none)
  int pending_seen_ = 0;      // GetFrame calls that saw that request
  std::deque<Buf> caller_free_;
  std::vector<Buf> engine_free_;
  size_t engine_total_ = 0;  // engine buffers made: free, in use, or being made
};

}  // namespace hxvid
