// The decoder output buffers of one channel: three slots, each a buffer that
// is handed to the decoder when it asks for one, passed on to the encoder with
// the frame decoded into it (decoder feeding encoder), and freed again. A
// slot's buffer is made at its first use, at the length asked for (made anew
// when a later request is longer), and kept until the channel is deleted.
// Every operation takes the record's one lock; the output thread and the
// encoder's input callback share the record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "hx/hx_runtime.h"

constexpr int kOutSlots = 3;

// Where a slot's buffer is (the values of hbm_in_vpud_or_vpue_flag).
enum OutputSlotPlace : uint8_t {
  SLOT_FREE = 0,
  SLOT_IN_VPUD = 5,  // handed to the decoder
  SLOT_IN_VPUE = 6,  // passed on to the encoder with its frame
};

class DecoderOutputSlots {
 public:
  DecoderOutputSlots() = default;
  ~DecoderOutputSlots();  // frees the buffers
  DecoderOutputSlots(const DecoderOutputSlots&) = delete;
  DecoderOutputSlots& operator=(const DecoderOutputSlots&) = delete;

  struct Acquired {
    int slot = -1;  // -1: none (see acquire)
    void* buffer = nullptr;
    hxError_t error = hxSuccess;  // a refused allocation
    const char* call = nullptr;   // the allocation refused
  };

  // Takes the first free slot for the decoder, waiting while all three are in
  // use, and gives it a buffer of at least `len` bytes: pinned host memory
  // (hxMallocHost) when `pinned`, else managed memory (hxMallocManaged). No
  // slot (-1) when the decoder ended (`ended_bit` set in `decode_status`)
  // while every slot was busy, or when the buffer could not be had (error
  // and call say why; the slot is free again).
  Acquired acquire(uint32_t len, bool pinned, const std::atomic<uint32_t>& decode_status, uint32_t ended_bit);
  // Passes the slot whose buffer is `addr` from the decoder to the encoder
  // and returns it (a slot already with the encoder stays there); -1 when
  // none is.
  int pass_to_encoder(const void* addr);
  // Frees the slot (wherever it was) and wakes a waiting acquire; a free slot
  // stays as it is.
  void release(int slot);
  // Frees the slot whose buffer is `addr`; false when none is.
  bool release(const void* addr);

 private:
  int find_locked(const void* addr) const;
  void release_locked(int slot);

  std::mutex vpud_user_buffer_mutex;                   // the record's lock
  std::condition_variable vpud_condition_user_buffer;  // a slot was freed
  void* hbm_for_vpud[kOutSlots] = {};
  uint32_t hbm_len[kOutSlots] = {};  // bytes made for the slot
  bool hbm_pinned[kOutSlots] = {};   // made by hxMallocHost (else hxMallocManaged)
  OutputSlotPlace hbm_in_vpud_or_vpue_flag[kOutSlots] = {SLOT_FREE, SLOT_FREE, SLOT_FREE};  // in use unless free
};
