// The video decoder's output-buffer supply (buffer_supply.hpp).
#include "buffer_supply.hpp"

#include <new>

#include "engine.h"

namespace hxvid {

// Caller buffers are only taken off the leak count here, not released; free engine buffers are
// released, and the count drops by every engine buffer made.
BufferSupply::~BufferSupply() {
  leaks().caller_buffers.fetch_sub(static_cast<int64_t>(caller_free_.size()));
  for (Buf& b : engine_free_) hxrt::port::release(b.p, hxrt::port::MemKind::Device);
  leaks().engine_buffers.fetch_sub(static_cast<int64_t>(engine_total_));
}

bool BufferSupply::holds(const void* p) const {
  for (const Buf& b : caller_free_)
    if (b.p == p) return true;
  return false;
}

// No pending request, or a buffer at least as long, is accepted; e.g. pending 4096 and len 2048 is
// refused and moves a caller-buffer state to kOutgrown, waking acquire to use engine buffers.
bool BufferSupply::refuses(uint32_t len) {
  if (pending_len_ == 0 || len >= pending_len_) return false;
  // A buffer the caller hands over later is taken again.
  if (state_ == State::kCallerBuffers || state_ == State::kOutgrown) {
    state_ = State::kOutgrown;
    cv_.notify_all();
  }
  return true;
}

void BufferSupply::hand(void* p, uint32_t len, uint32_t memtype) {
  caller_free_.push_back({p, len, memtype, false});
  leaks().caller_buffers.fetch_add(1);
  // Once engine-owned the state stays so; handing a buffer still ends the pending request and
  // wakes acquire.
  if (state_ != State::kEngineOwned) state_ = State::kCallerBuffers;
  pending_len_ = 0;
  pending_seen_ = 0;
  cv_.notify_all();
}

void BufferSupply::take_back_engine_buffer(void* p, uint32_t len) {
  engine_free_.push_back({p, len, hxVpuDeviceMemory, true});
}

void BufferSupply::request_seen(bool outside) {
  // Only from kAwaitingCaller: the first outside sighting sets pending_seen_ to 1 and returns, the
  // second switches to engine-owned buffers.
  if (state_ != State::kAwaitingCaller || !outside || ++pending_seen_ < 2) return;
  state_ = State::kEngineOwned;
  cv_.notify_all();
}

void BufferSupply::give_back(const Buf& b) {
  std::lock_guard<std::mutex> lk(mu_);
  if (b.engine) {
    engine_free_.push_back(b);
  } else {
    caller_free_.push_back(b);
    leaks().caller_buffers.fetch_add(1);
  }
}

// Caller buffers are taken first-fit by length; the caller is asked for one buffer at most once
// per call, with the lock let go around the request.
bool BufferSupply::acquire(size_t size, Buf& out, int& err) {
  std::unique_lock<std::mutex> lk(mu_);
  bool requested = false;
  for (;;) {
    // Returns false with err untouched.
    if (owner_.buffers_unwanted()) return false;
    bool engine = state_ == State::kEngineOwned;
    if (!engine) {
      for (auto it = caller_free_.begin(); it != caller_free_.end(); ++it)
        if (it->len >= size) {
          out = *it;
          caller_free_.erase(it);
          leaks().caller_buffers.fetch_sub(1);
          pending_len_ = 0;
          return true;
        }
      // Buffers were handed over but none fits, or the supply has outgrown them: engine buffers
      // serve instead.
      engine = !caller_free_.empty() || state_ == State::kOutgrown;  // every one handed over is too small
      if (!engine && !requested) {
        // The request is visible to GetFrame before the event announces it.
        requested = true;
        pending_len_ = static_cast<uint32_t>(size);
        pending_seen_ = 0;
        lk.unlock();
        owner_.ask_for_buffer(static_cast<uint32_t>(size));
        lk.lock();
        continue;
      }
    }
    if (engine) {
      bool wait = false;
      if (engine_buffer(lk, size, out, err, wait)) return true;
      if (!wait) return false;
    }
    // Woken by hand, refuses or request_seen changing state.
    cv_.wait(lk);
  }
}

// First-fit from the free engine buffers; otherwise one too-small free buffer is dropped to make
// room, and at kMaxEngineBuffers the caller is told to wait.
bool BufferSupply::engine_buffer(std::unique_lock<std::mutex>& lk, size_t size, Buf& out, int& err, bool& wait) {
  for (auto it = engine_free_.begin(); it != engine_free_.end(); ++it)
    if (it->len >= size) {
      out = *it;
      engine_free_.erase(it);
      pending_len_ = 0;
      return true;
    }
  void* small = nullptr;
  if (!engine_free_.empty()) {  // too small for this picture: replaced
    small = engine_free_.front().p;
    engine_free_.erase(engine_free_.begin());
    --engine_total_;
    leaks().engine_buffers.fetch_sub(1);
  }
  if (engine_total_ >= kMaxEngineBuffers) {
    wait = true;
    return false;
  }
  pending_len_ = 0;
  // Reserving the slot under the lock keeps concurrent acquire calls from together passing
  // kMaxEngineBuffers while allocation runs unlocked.
  ++engine_total_;  // counted before the lock is let go
  lk.unlock();
  if (small) hxrt::port::release(small, hxrt::port::MemKind::Device);
  void* p = nullptr;
  constexpr GatedCall alloc("hxVpuAlloc");
  hxError_t e = hxSuccess;
  try {
    e = hxrt::port::gate(alloc.name());  // a refusal is traced by the gate
    if (!e) {
      e = hxrt::port::allocate(&p, size, hxrt::port::MemKind::Device, device_);
      if (hxrt::port::trace_on()) hxrt::port::trace(alloc.name(), device_, size, e);
    }
  } catch (const std::bad_alloc&) {
    e = hxErrorMemoryAllocation;  // the count above is given back below
  }
  lk.lock();
  // Any failure (gate refusal, allocation error or bad_alloc) gives back the reserved slot and
  // reports NoMemory; a dropped small buffer stays released.
  if (e) {
    --engine_total_;
    err = hxErrorNoMemory;
    return false;
  }
  leaks().engine_buffers.fetch_add(1);
  out = {p, static_cast<uint32_t>(size), hxVpuDeviceMemory, true};
  return true;
}

}  // namespace hxvid
