// The decoder output buffers of a channel and their operations, each under
// the record's lock.
#include "video_stress_slots.h"

#include <chrono>

namespace {

// A wait for a free slot is re-checked at least this often (the decoder may
// end meanwhile, and nothing then frees a slot).
constexpr std::chrono::milliseconds kWaitSlice{50};

}  // namespace

// Each buffer is freed through the call that matches how it was made: hxFreeHost when hbm_pinned
// is set, hxFree otherwise. A slot that never got a buffer is skipped.
DecoderOutputSlots::~DecoderOutputSlots() {
  for (int k = 0; k < kOutSlots; ++k)
    if (hbm_for_vpud[k] != nullptr) (hbm_pinned[k] ? hxFreeHost(hbm_for_vpud[k]) : hxFree(hbm_for_vpud[k]));
}

// Takes the lowest-numbered free slot under the lock. While every slot is busy, ended_bit is
// checked before each 50 ms wait, so a decoder that has ended gets slot -1 instead of a wait that
// never ends.
DecoderOutputSlots::Acquired DecoderOutputSlots::acquire(uint32_t len, bool pinned,
                                                         const std::atomic<uint32_t>& decode_status,
                                                         uint32_t ended_bit) {
  Acquired got;
  std::unique_lock<std::mutex> lk(vpud_user_buffer_mutex);
  int slot = -1;
  for (;;) {
    for (int k = 0; k < kOutSlots && slot < 0; ++k)
      if (hbm_in_vpud_or_vpue_flag[k] == SLOT_FREE) slot = k;
    if (slot >= 0) break;
    if (decode_status.load() & ended_bit) return got;
    vpud_condition_user_buffer.wait_for(lk, kWaitSlice);
  }
  void*& buf = hbm_for_vpud[slot];
  // A buffer that is long enough is reused as it is. A 4096-byte buffer serves a 1000-byte request
  // and keeps hbm_len 4096; a 5000-byte request frees it and makes a new one of 5000.
  if (buf != nullptr && hbm_len[slot] < len) {  // too small for this request
    hbm_pinned[slot] ? hxFreeHost(buf) : hxFree(buf);
    buf = nullptr;
  }
  if (buf == nullptr) {
    const hxError_t e = pinned ? hxMallocHost(&buf, len, 0) : hxMallocManaged(&buf, len, 1);
    // The slot is marked SLOT_IN_VPUD only after this succeeds, so a refused allocation leaves the
    // slot free and with no buffer.
    if (e != hxSuccess) {
      buf = nullptr;
      got.error = e;
      got.call = pinned ? "hxMallocHost" : "hxMallocManaged";
      return got;
    }
    hbm_len[slot] = len;
    hbm_pinned[slot] = pinned;
  }
  hbm_in_vpud_or_vpue_flag[slot] = SLOT_IN_VPUD;
  got.slot = slot;
  got.buffer = buf;
  return got;
}

// Callers hold vpud_user_buffer_mutex. Slots with no buffer are skipped, so a null address matches
// none.
int DecoderOutputSlots::find_locked(const void* addr) const {
  for (int k = 0; k < kOutSlots; ++k)
    if (hbm_for_vpud[k] != nullptr && hbm_for_vpud[k] == addr) return k;
  return -1;
}

int DecoderOutputSlots::pass_to_encoder(const void* addr) {
  std::lock_guard<std::mutex> lk(vpud_user_buffer_mutex);
  const int slot = find_locked(addr);
  if (slot >= 0 && hbm_in_vpud_or_vpue_flag[slot] == SLOT_IN_VPUD) hbm_in_vpud_or_vpue_flag[slot] = SLOT_IN_VPUE;
  return slot;
}

void DecoderOutputSlots::release_locked(int slot) {
  // An out-of-range slot or one already free is ignored, so a repeated release wakes no waiter.
  if (slot < 0 || slot >= kOutSlots || hbm_in_vpud_or_vpue_flag[slot] == SLOT_FREE) return;
  hbm_in_vpud_or_vpue_flag[slot] = SLOT_FREE;
  vpud_condition_user_buffer.notify_one();
}

void DecoderOutputSlots::release(int slot) {
  std::lock_guard<std::mutex> lk(vpud_user_buffer_mutex);
  release_locked(slot);
}

bool DecoderOutputSlots::release(const void* addr) {
  std::lock_guard<std::mutex> lk(vpud_user_buffer_mutex);
  const int slot = find_locked(addr);
  release_locked(slot);
  return slot >= 0;
}
