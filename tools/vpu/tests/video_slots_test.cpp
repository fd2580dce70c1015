// A channel's decoder output slots as a record of their own: a slot taken for
// the decoder, passed on to the encoder and freed again; a release of a free
// slot; a full record that waits; a refused allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>

#include "hx/hx_testing.h"
#include "video_stress_slots.h"

namespace {

constexpr uint32_t kEnded = 1u << 5;  // the decoder's "ended" bit in these tests
// Bounds a wait that only a broken record reaches.
constexpr std::chrono::seconds kBound{30};

DecoderOutputSlots::Acquired take(DecoderOutputSlots& slots, uint32_t len, bool pinned = true) {
  static const std::atomic<uint32_t> running{0};
  return slots.acquire(len, pinned, running, kEnded);
}

TEST(DecoderOutputSlots, AcquirePassAndRelease) {
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "managed");
    DecoderOutputSlots slots;
    void* buf[kOutSlots] = {};
    for (int k = 0; k < kOutSlots; ++k) {
      const auto got = take(slots, 4096, pinned);
      ASSERT_EQ(got.slot, k);  // the first free slot
      ASSERT_NE(got.buffer, nullptr);
      EXPECT_EQ(got.call, nullptr);
      EXPECT_EQ(got.error, hxSuccess);
      std::memset(got.buffer, k, 4096);  // the whole length is there
      buf[k] = got.buffer;
    }
    EXPECT_EQ(std::set<void*>(buf, buf + kOutSlots).size(), size_t(kOutSlots));

    EXPECT_EQ(slots.pass_to_encoder(buf[1]), 1);
    EXPECT_EQ(slots.pass_to_encoder(buf[1]), 1);  // already with the encoder: stays there
    int other = 0;
    EXPECT_EQ(slots.pass_to_encoder(&other), -1);  // in none of the slots
    EXPECT_FALSE(slots.release(static_cast<const void*>(&other)));

    // Freed from the encoder (by its buffer) and from the decoder (by number):
    // taken again, with the buffers they keep.
    EXPECT_TRUE(slots.release(static_cast<const void*>(buf[1])));
    slots.release(2);
    auto again = take(slots, 4096, pinned);
    EXPECT_EQ(again.slot, 1);
    EXPECT_EQ(again.buffer, buf[1]);
    again = take(slots, 1024, pinned);  // shorter: the buffer made serves
    EXPECT_EQ(again.slot, 2);
    EXPECT_EQ(again.buffer, buf[2]);

    // A longer request than the slot's buffer: a buffer of the new length.
    slots.release(0);
    again = take(slots, 1 << 20, pinned);
    ASSERT_EQ(again.slot, 0);
    std::memset(again.buffer, 0, 1 << 20);
  }
}

TEST(DecoderOutputSlots, ReleaseOfAFreeSlotChangesNothing) {
  DecoderOutputSlots slots;
  for (const int slot : {0, 2, -1, kOutSlots}) slots.release(slot);  // never taken, or no slot
  const auto first = take(slots, 64);
  ASSERT_EQ(first.slot, 0);
  slots.release(0);
  slots.release(0);                                                    // free already
  EXPECT_TRUE(slots.release(static_cast<const void*>(first.buffer)));  // its buffer is still the slot's
  // Each slot once, then none: a free slot released did not count twice.
  for (int k = 0; k < kOutSlots; ++k) EXPECT_EQ(take(slots, 64).slot, k);
  const std::atomic<uint32_t> ended{kEnded};
  EXPECT_EQ(slots.acquire(64, true, ended, kEnded).slot, -1);
}

TEST(DecoderOutputSlots, AFullRecordWaitsForAReleaseOrTheDecoderEnd) {
  DecoderOutputSlots slots;
  for (int k = 0; k < kOutSlots; ++k) ASSERT_EQ(take(slots, 64).slot, k);

  // Every slot busy and the decoder ended: none, and nothing refused.
  const std::atomic<uint32_t> ended{kEnded};
  const auto none = slots.acquire(64, true, ended, kEnded);
  EXPECT_EQ(none.slot, -1);
  EXPECT_EQ(none.buffer, nullptr);
  EXPECT_EQ(none.call, nullptr);

  // A waiting request takes the slot freed.
  std::atomic<uint32_t> status{0};
  auto waiting = std::async(std::launch::async, [&] { return slots.acquire(64, true, status, kEnded).slot; });
  slots.release(1);
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 1);

  // A waiting request ends with the decoder.
  waiting = std::async(std::launch::async, [&] { return slots.acquire(64, true, status, kEnded).slot; });
  status.fetch_or(kEnded);
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(waiting.get(), -1);
}

TEST(DecoderOutputSlots, ARefusedAllocationLeavesTheSlotFree) {
  struct Row {
    bool pinned;
    const char* call;
  };
  for (const Row r : {Row{true, "hxMallocHost"}, Row{false, "hxMallocManaged"}}) {
    SCOPED_TRACE(r.call);
    DecoderOutputSlots slots;
    ASSERT_EQ(hx::testing::set_faults(std::string(r.call) + ":1:2"), hxSuccess);
    const auto refused = take(slots, 64, r.pinned);
    hx::testing::clear_faults();
    EXPECT_EQ(refused.slot, -1);
    EXPECT_EQ(refused.buffer, nullptr);
    ASSERT_NE(refused.call, nullptr);
    EXPECT_STREQ(refused.call, r.call);
    EXPECT_EQ(refused.error, hxError_t(2));
    const auto got = take(slots, 64, r.pinned);  // the slot was left free
    EXPECT_EQ(got.slot, 0);
    EXPECT_NE(got.buffer, nullptr);
  }
}

TEST(DecoderOutputSlots, TheRecordFreesItsBuffers) {
  const size_t before = hx::testing::device_memory_in_use(0);
  {
    DecoderOutputSlots slots;
    ASSERT_EQ(take(slots, 1 << 16, false).slot, 0);  // managed memory counts as the device's
    ASSERT_EQ(take(slots, 1 << 16, true).slot, 1);
    EXPECT_GE(hx::testing::device_memory_in_use(0), before + (1 << 16));
  }
  EXPECT_EQ(hx::testing::device_memory_in_use(0), before);
}

}  // namespace
