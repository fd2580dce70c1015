// SDMA packets, the cap arithmetic and the four copy paths on the simulated engine.
#include <errno.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ring_helpers.h"
#include "testkit/wait.h"

using namespace sdmatest;

namespace {

// Runs one packet builder on a cursor into a 64-byte buffer pre-filled with 0xEE, then keeps only
// the bytes the cursor moved past. A builder that writes nothing gives an empty vector, and 64
// bytes hold the longest case, two 28-byte copies.
std::vector<uint8_t> build(void (*fn)(void**)) {
  std::vector<uint8_t> buf(64, 0xEE);
  void* cur = buf.data();
  fn(&cur);
  // The length comes from how far the builder advanced the cursor, not from what it wrote, so a
  // skipped byte would still show up as 0xEE.
  buf.resize(static_cast<size_t>(static_cast<uint8_t*>(cur) - buf.data()));
  return buf;
}

// Each builder's packet byte for byte; a builder given nothing to do writes nothing.
TEST(SdmaPackets, GoldenBytes) {
  struct Case {
    const char* name;
    void (*fn)(void**);
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"copy of 0x8000000 bytes",
       [](void** c) { sdma_copy_cmd_prepare(c, 0x1122334455667788ull, 0x0102030405060708ull, 0x8000000); },
       {1,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0x07, 0,    0,    0,    0,    0x08, 0x07,
        0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"copy of 0 bytes", [](void** c) { sdma_copy_cmd_prepare(c, 1, 2, 0); }, {}},
      {"five copies of 0 bytes", [](void** c) { sdma_copy_cmd_prepare_loop(c, 1, 2, 0, 5); }, {}},
      {"fence writing 5",
       [](void** c) { sdma_fence_cmd_prepare(c, 0xAABBCCDD00112233ull, 5); },
       {5, 0, 0, 0, 0x33, 0x22, 0x11, 0x00, 0xDD, 0xCC, 0xBB, 0xAA, 5, 0, 0, 0}},
      {"trap keeps 28 context bits",
       [](void** c) { sdma_interrupt_cmd_sync(c, 0xF2345678); },
       {6, 0, 0, 0, 0x78, 0x56, 0x34, 0x02}},
      {"poll for 3",
       [](void** c) { sdma_poll_cmd_prepare(c, 0x0000123456789000ull, 3); },
       {7, 0, 0x07, 0, 0x00, 0x90, 0x78, 0x56, 0x34, 0x12, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 4, 0, 0xFF, 0x0F}},
      {"indirect buffer of 52 bytes, vmid 0x15",
       [](void** c) { build_indirect_buffer_command(c, 0x0000100000400000ull, 52, 0x15); },
       {4, 0, 0x28, 0, 0x00, 0x00, 0x40, 0x00, 0x00, 0x10, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"indirect buffer of 0 bytes", [](void** c) { build_indirect_buffer_command(c, 1, 0, 1); }, {}},
  };
  // SCOPED_TRACE names the failing row, so one loop can cover every builder.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(build(k.fn), k.want);
  }
  // Two copies in one call are two whole packets.
  EXPECT_EQ(build([](void** c) { sdma_copy_cmd_prepare_loop(c, 1, 2, 4, 2); }).size(), 56u);
}

// The completion sequence is 24 bytes: a 16-byte fence followed by an 8-byte trap, matching the
// lengths of the fence and trap golden rows. The fence writes the event id into the event page, 40
// bytes in for event 5.
TEST(SdmaPackets, CompletionSequenceTargetsTheEventSlot) {
  device_memory page = {};
  page.gpu_va = 0x100000200000ull;
  // The builder reads the global event_page for the slot address. It is reset to nullptr right
  // after, so no dangling pointer to this stack page remains.
  event_page = &page;
  auto b = build([](void** c) { sdma_interrupt_with_event_id(c, 5); });
  event_page = nullptr;
  ASSERT_EQ(b.size(), 24u);
  uint64_t addr;
  uint32_t value, ctx;
  memcpy(&addr, &b[4], 8);
  memcpy(&value, &b[12], 4);
  memcpy(&ctx, &b[20], 4);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(addr, 0x100000200000ull + 40);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(b[16], 6);
  EXPECT_EQ(ctx, 5u);
}

// The capacity is the number of 28-byte copies that fit after the reserved tail. For the loop,
// 74,897 × 28 + 24 = 2,097,140 ≤ 2,097,152, while 74,898 copies would need 2,097,168. With the
// 24-byte poll packet added the tail is 48, which allows 74,896 copies.
TEST(SdmaPackets, CapKeepsTheCompletionInsideTheRing) {
  // 0x200000 bytes: the loop fits 74,897 copies with the fence and trap, the poll path 74,896.
  EXPECT_EQ(sdma_copy_capacity(0x200000, SDMA_COMPLETION_BYTES), 74897u);
  EXPECT_LE(74897u * 28 + 24, 0x200000u);
  EXPECT_GT(74898u * 28 + 24, 0x200000u);
  EXPECT_EQ(sdma_copy_capacity(0x200000, SDMA_POLL_PKT_BYTES + SDMA_COMPLETION_BYTES), 74896u);
  EXPECT_LE(74896u * 28 + 48, 0x200000u);
  EXPECT_GT(74897u * 28 + 48, 0x200000u);
  // When the reserve alone (24) is larger than the ring (20), the capacity is zero rather than
  // wrapping around.
  EXPECT_EQ(sdma_copy_capacity(20, 24), 0u);
}

// Each test gets a buffer on two GPUs through simhost::PeerPair; local and peer are references
// into the pair. kBytes, 256 KiB, is the size that buffers() sets up.
class CopyTest : public RingTest {
 protected:
  simhost::PeerPair pair;
  device_memory &local = pair.local, &peer = pair.peer;
  static constexpr uint64_t kBytes = 256 * 1024;

  // Two buffers on two GPUs; the peer's pages imported on the local GPU at the peer's address.
  void buffers() { ASSERT_EQ(pair.setup(kBytes), 0) << log_text(); }
  // The pair is released before RingTest::TearDown, so the base teardown runs after the peer
  // buffers and their imports are gone.
  void TearDown() override {
    pair.release();
    RingTest::TearDown();
  }
  static bool all(const void* p, size_t n, uint8_t v) { return simhost::filled(p, n, v); }
};

// sdma_copy_loop copies from its second argument's buffer into its third: peer starts at 0x5A and
// ends as local's 0xC3. The write pointer ends at three 28-byte copies plus the 24-byte
// completion.
TEST_F(CopyTest, TimedLocalCopyMovesTheBytes) {
  buffers();
  memset(peer.cpu_addr, 0x5A, kBytes);
  memset(local.cpu_addr, 0xC3, kBytes);
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  void* ring_base = r.ring.cpu_addr;
  sim->clear_requests();
  ASSERT_EQ(sdma_copy_loop(&r, &local, &peer, kBytes, 3), 0) << log_text();
  EXPECT_TRUE(all(peer.cpu_addr, kBytes, 0xC3));
  EXPECT_EQ(*r.queue->wptr, 3u * 28 + 24);
  EXPECT_EQ(*r.queue->rptr, 3u * 28 + 24);
  EXPECT_EQ(r.ring.cpu_addr, ring_base);  // the record's address is not the write cursor
  EXPECT_TRUE(logged("event_id:"));
  EXPECT_TRUE(logged("wait event passed"));
  EXPECT_EQ(sim->requests(QUILL_IOC_WAIT_EVENTS).size(), 1u);
  // The wait request carries a 60,000 ms time-out, and exactly one event is created and destroyed
  // per copy.
  EXPECT_EQ(record<quill_wait_events_args>(sim->requests(QUILL_IOC_WAIT_EVENTS)[0].in).timeout_ms, 60000u);
  EXPECT_EQ(sim->requests(QUILL_IOC_DESTROY_EVENT).size(), 1u);
  EXPECT_EQ(sim->live_events(), 0u);
  // tv0 and tv1 are the library's timestamps around the timed copy, so their difference must be
  // positive.
  double dt = (tv1.tv_sec - tv0.tv_sec) + (tv1.tv_nsec - tv0.tv_nsec) * 1e-9;
  EXPECT_GT(dt, 0.0);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
  EXPECT_EQ(sim->bad_unmaps(), 0u);

  // And back, from the peer to the local GPU.
  memset(peer.cpu_addr, 0x17, kBytes);
  // The ring is rebuilt because destroy_ringbuf released the first one.
  ASSERT_EQ(make_ring(&r, 0), 0);
  ASSERT_EQ(sdma_copy_loop(&r, &peer, &local, kBytes, 1), 0);
  EXPECT_TRUE(all(local.cpu_addr, kBytes, 0x17));
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
  // An empty engine log means the engine refused no packet in either direction.
  EXPECT_TRUE(sim->engine_log().empty());
}

// With a count of zero, only the 24-byte completion is written, and the call still waits for it
// and succeeds.
TEST_F(CopyTest, CountZeroSubmitsOnlyTheCompletion) {
  buffers();
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  ASSERT_EQ(sdma_copy_loop(&r, &local, &peer, kBytes, 0), 0);
  EXPECT_EQ(*r.queue->wptr, 24u);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(CopyTest, LargeCountIsCutSoTheRingIsNotOverrun) {
  buffers();
  memset(local.cpu_addr, 0x42, kBytes);
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  sim->set_timeout_scale(0.5);  // 74,897 packets take a while under the sanitizers
  // 100,000 copies are asked for on a ring of the default size. The write pointer shows that the
  // count was cut to 74,897, the capacity of 0x200000 bytes worked out above.
  ASSERT_EQ(sdma_copy_loop(&r, &local, &peer, 64, 100000), 0) << log_text();
  EXPECT_EQ(*r.queue->wptr, 74897u * 28 + 24);
  EXPECT_EQ(*r.queue->rptr, *r.queue->wptr);  // the pointer words were not overwritten
  EXPECT_TRUE(all(peer.cpu_addr, 64, 0x42));
  EXPECT_TRUE(sim->engine_log().empty());
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

// For a 4 KiB ring: 145 × 28 + 24 = 4,084 ≤ 4,096, and with the poll packet 144 × 28 + 48 = 4,080.
TEST_F(CopyTest, LoweredCountIsSaidAndCountedTheSameForEveryQueue) {
  buffers();
  // Rings of 4 KiB and 8 KiB: the smaller holds 145 loop copies, or 144 after a poll packet.
  struct Case {
    const char* name;
    bool poll;
    uint32_t copies;
  } cases[] = {{"loop", false, 145}, {"poll", true, 144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ringbuf rings[2];
    // rings[1] is the smaller ring. The poll path over both rings must use its count for the
    // larger one as well.
    ASSERT_EQ(make_ring(&rings[0], 0, 8192), 0);
    ASSERT_EQ(make_ring(&rings[1], 0, 4096), 0);
    device_memory src[2] = {local, local}, dst[2] = {peer, peer};
    // `before` is read for each case, so the byte delta counts only that case's copies on every
    // queue.
    const uint64_t before = sim->bytes_copied(qv_device[0].gpu_id);
    uint32_t submitted = 0;
    if (c.poll) {
      ASSERT_EQ(sdma_copy_poll_counted(rings, src, dst, 2, 64, 1000, 60, &submitted), 0) << log_text();
    } else {
      ASSERT_EQ(sdma_copy_loop_counted(&rings[1], &local, &peer, 64, 1000, &submitted), 0) << log_text();
    }
    EXPECT_EQ(submitted, c.copies);
    EXPECT_TRUE(logged("copy count 1000 lowered to " + std::to_string(c.copies) + ", what the ring holds"));
    const uint32_t queues = c.poll ? 2 : 1;
    EXPECT_EQ(sim->bytes_copied(qv_device[0].gpu_id) - before, 64ull * c.copies * queues);
    if (c.poll) {
      // Equal write pointers show that the 8 KiB ring took 144 copies, not its own larger
      // capacity.
      EXPECT_EQ(*rings[0].queue->wptr, *rings[1].queue->wptr);  // the larger ring took as many
    }
    for (auto& r : rings) EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
  }
}

// After 145 copies and a completion, 4,084 bytes are used and 12 remain. Nothing rewinds the write
// pointer, so another copy plus completion (52 bytes) is refused with -1 by both sdma_copy_loop
// and sdma_copy.
TEST_F(CopyTest, FullRingIsRefused) {
  buffers();
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0, 4096), 0);
  ASSERT_EQ(sdma_copy_loop(&r, &local, &peer, 64, 1000), 0);
  EXPECT_EQ(*r.queue->wptr, 145u * 28 + 24);
  EXPECT_EQ(sdma_copy_loop(&r, &local, &peer, 64, 1), -1);
  EXPECT_EQ(sdma_copy(&r, &local, &peer, 64), -1);
  EXPECT_TRUE(logged("ring buffer has no room for the copy"));
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

// A single copy advances the write pointer by 52 bytes (28 + 24). The second copy continues from
// there, so its write pointer request carries 104.
TEST_F(CopyTest, SingleCopyThroughDoorbellAndWritePointerRequest) {
  buffers();
  memset(local.cpu_addr, 0x61, kBytes);
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  ASSERT_EQ(sdma_copy(&r, &local, &peer, 4096), 0) << log_text();
  EXPECT_TRUE(all(peer.cpu_addr, 4096, 0x61));
  EXPECT_EQ(*r.queue->wptr, 52u);
  memset(local.cpu_addr, 0x62, kBytes);
  // With enable_wptr set, the copy is started through a QUILL_IOC_SET_SDMA_WPTR request instead of
  // the doorbell. The log line and the single recorded request show which path ran.
  enable_wptr = 1;
  ASSERT_EQ(sdma_copy(&r, &local, &peer, 8192), 0) << log_text();
  EXPECT_TRUE(all(peer.cpu_addr, 8192, 0x62));
  EXPECT_TRUE(logged("Use wptr to trigger sdma, engine id = "));
  auto w = sim->requests(QUILL_IOC_SET_SDMA_WPTR);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(record<quill_set_sdma_wptr_args>(w[0].in).wptr, 104u);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(CopyTest, IndirectCopyFreesItsBufferAfterTheWait) {
  buffers();
  memset(local.cpu_addr, 0x7E, kBytes);
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  uint32_t e = 0;
  // The event page is created here first, so the allocation count taken below does not include it.
  ASSERT_EQ(create_event(&e, 0), 0);  // makes the event page, which stays
  ASSERT_EQ(destroy_event(e), 0);
  uint64_t top = xvm_start;
  size_t allocs = sim->live_allocations();
  ASSERT_EQ(sdma_copy_use_indirect_buffer(&r, &local, &peer, kBytes), 0) << log_text();
  EXPECT_TRUE(all(peer.cpu_addr, kBytes, 0x7E));
  // The ring advances only 24 bytes, not 28 + 24, so the copy packet is not written in the ring
  // itself.
  EXPECT_EQ(*r.queue->wptr, 24u);
  EXPECT_EQ(sim->live_allocations(), allocs);
  // xvm_start is back where it was, so the indirect buffer's virtual range was returned along with
  // its memory.
  EXPECT_EQ(xvm_start, top);  // the indirect buffer's range is back
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(CopyTest, PollQueuesAreReleasedByOneHostWrite) {
  buffers();
  constexpr int K = 3;
  ringbuf rings[K];
  device_memory src[K], dst[K];
  // Each queue gets its own 4,096-byte slice of source and destination, filled with 0x10 + k, so a
  // copy landing in the wrong slice shows up.
  for (int k = 0; k < K; ++k) {
    ASSERT_EQ(make_ring(&rings[k], 0), 0);
    src[k] = local;
    dst[k] = peer;
    src[k].gpu_va = local.gpu_va + k * 4096;
    dst[k].gpu_va = peer.gpu_va + k * 4096;
    memset(static_cast<char*>(local.cpu_addr) + k * 4096, 0x10 + k, 4096);
  }
  // The + 1 allows for the event page, which the first event of the call creates and which stays.
  size_t allocs = sim->live_allocations() + 1;
  ASSERT_EQ(sdma_copy_poll(rings, src, dst, K, 4096, 2, 60), 0) << log_text();
  for (int k = 0; k < K; ++k) {
    EXPECT_TRUE(all(static_cast<char*>(peer.cpu_addr) + k * 4096, 4096, static_cast<uint8_t>(0x10 + k)));
    // Each ring holds the 24-byte poll packet, two 28-byte copies and the 24-byte completion.
    EXPECT_EQ(*rings[k].queue->wptr, 2u * 28 + 48);
  }
  EXPECT_TRUE(logged("start to create poll memory"));
  EXPECT_TRUE(logged("wait multi-event passed"));
  auto w = sim->requests(QUILL_IOC_WAIT_EVENTS);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(record<quill_wait_events_args>(w[0].in).num_events, 3u);
  EXPECT_EQ(record<quill_wait_events_args>(w[0].in).timeout_ms, 60000u);
  EXPECT_EQ(sim->live_allocations(), allocs);  // the poll buffer is gone again
  EXPECT_EQ(sim->live_events(), 0u);
  for (auto& r : rings) EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

// Builds the poll path by hand, so the test controls the poll word. Each ring holds a poll for the
// value K, one copy, and a completion for its own event.
TEST_F(CopyTest, PollHoldsEveryQueueUntilTheHostWrite) {
  buffers();
  memset(local.cpu_addr, 0x4D, kBytes);
  memset(peer.cpu_addr, 0, kBytes);
  device_memory poll = {};
  ASSERT_EQ(alloc_device_mem(&poll, 0, 4096), 0);
  *static_cast<volatile uint32_t*>(poll.cpu_addr) = 0;
  constexpr int K = 2;
  ringbuf rings[K];
  uint32_t ids[K];
  for (int k = 0; k < K; ++k) {
    ASSERT_EQ(make_ring(&rings[k], 0), 0);
    ASSERT_EQ(create_event(&ids[k], 0), 0);
    void* cur = rings[k].ring.cpu_addr;
    sdma_poll_cmd_prepare(&cur, poll.gpu_va, K);
    sdma_copy_cmd_prepare(&cur, peer.gpu_va + k * 4096, local.gpu_va + k * 4096, 4096);
    sdma_interrupt_with_event_id(&cur, ids[k]);
    *rings[k].queue->wptr = static_cast<uint64_t>(static_cast<char*>(cur) - static_cast<char*>(rings[k].ring.cpu_addr));
    // The doorbell is stored with release order after the write pointer, so the engine sees the
    // packets it is told about.
    __atomic_store_n(const_cast<uint64_t*>(rings[k].queue->doorbell), *rings[k].queue->wptr, __ATOMIC_RELEASE);
  }
  // Held: a poll word other than the reference releases nothing.
  *static_cast<volatile uint32_t*>(poll.cpu_addr) = 1;
  // Scaling the time-out down makes the held wait return 1 (timed out) quickly. While held, no
  // destination byte changes and the read pointers stay at 0.
  sim->set_timeout_scale(0.001);
  EXPECT_EQ(wait_multiple_events_timeout(ids, K, 60), 1);
  EXPECT_TRUE(all(peer.cpu_addr, 2 * 4096, 0));
  for (auto& r : rings) EXPECT_EQ(*r.queue->rptr, 0u);
  // One host write of the reference value releases both queues.
  sim->set_timeout_scale(0.05);
  __atomic_store_n(static_cast<uint32_t*>(poll.cpu_addr), static_cast<uint32_t>(K), __ATOMIC_RELEASE);
  EXPECT_EQ(wait_multiple_events_timeout(ids, K, 60), 0);
  EXPECT_TRUE(all(peer.cpu_addr, 2 * 4096, 0x4D));
  for (auto& r : rings) EXPECT_EQ(*r.queue->rptr, *r.queue->wptr);
  for (int k = 0; k < K; ++k) {
    EXPECT_EQ(destroy_event(ids[k]), 0);
    EXPECT_EQ(destroy_ringbuf(&rings[k], 0), 0);
  }
  EXPECT_EQ(put_memory(&poll, 0, -1), 0);
}

// The rings and memories are all zero and buffers() is not called. Both calls must therefore fail
// on the queue count alone, seven being too many and zero too few.
TEST_F(CopyTest, PollRejectsTooManyQueues) {
  ringbuf rings[7] = {};
  device_memory m[7] = {};
  EXPECT_EQ(sdma_copy_poll(rings, m, m, 7, 64, 1, 1), -1);
  EXPECT_EQ(sdma_copy_poll(rings, m, m, 0, 64, 1, 1), -1);
}

// With the engine stalled, the wait times out and sdma_copy_loop returns 1. The event count comes
// back to its earlier value, so the event is destroyed on the time-out path too.
TEST_F(CopyTest, StalledEngineTimesOut) {
  buffers();
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  sim->set_timeout_scale(0.001);
  sim->stall_engine(qv_device[0].gpu_id, true);
  int id_before = static_cast<int>(sim->live_events());
  EXPECT_EQ(sdma_copy_loop(&r, &local, &peer, 4096, 1), 1);
  EXPECT_TRUE(logged("timeout."));
  EXPECT_FALSE(logged("wait event passed"));
  EXPECT_EQ(static_cast<int>(sim->live_events()), id_before);  // destroyed after the time-out
  // The stall is lifted before destroy_ringbuf, so the ring's teardown does not meet a stalled
  // engine.
  sim->stall_engine(qv_device[0].gpu_id, false);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

// The simulator's corruption replaces the first destination byte with 0xAA and leaves the other
// 1,023 intact, so the test depends on seeing exactly that pattern.
TEST_F(CopyTest, CorruptedCopyIsVisible) {
  buffers();
  memset(local.cpu_addr, 0x55, kBytes);
  sim->corrupt_copies(qv_device[0].gpu_id, true);
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  ASSERT_EQ(sdma_copy_loop(&r, &local, &peer, 1024, 1), 0);
  EXPECT_EQ(static_cast<uint8_t*>(peer.cpu_addr)[0], 0xAA);
  EXPECT_TRUE(all(static_cast<char*>(peer.cpu_addr) + 1, 1023, 0x55));
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(CopyTest, EngineRefusesPacketsOutsideTheRing) {
  buffers();
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0, 4096), 0);
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  sim->set_timeout_scale(0.001);
  // Write pointer beyond the ring: nothing runs, the event never comes.
  *r.queue->wptr = 4096 + 24;
  __atomic_store_n(const_cast<uint64_t*>(r.queue->doorbell), *r.queue->wptr, __ATOMIC_RELEASE);
  EXPECT_EQ(wait_event(id), 1);
  // The engine may see the doorbell only after the short wait on a loaded host.
  testkit::wait_for(
      [&] {
        bool seen = false;
        for (auto& l : sim->engine_log()) seen |= l.find("outside the ring") != std::string::npos;
        return seen;
      },
      std::chrono::seconds(10), "the engine to refuse a write pointer outside the ring");
  EXPECT_EQ(destroy_event(id), 0);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

// The packets are written 1,024 bytes into the ring and handed over by GPU address and length (28
// + 24 = 52) through submit_packet, without moving the write pointer.
TEST_F(CopyTest, SubmittedPacketsRun) {
  buffers();
  memset(local.cpu_addr, 0x3C, kBytes);
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  uint32_t id = 0;
  ASSERT_EQ(create_event(&id, 0), 0);
  void* cur = static_cast<char*>(r.ring.cpu_addr) + 1024;
  sdma_copy_cmd_prepare(&cur, peer.gpu_va, local.gpu_va, 4096);
  sdma_interrupt_with_event_id(&cur, id);
  ASSERT_EQ(submit_packet(r.queue->queue_id, r.ring.gpu_va + 1024, 52), 0);
  EXPECT_EQ(wait_event(id), 0);
  EXPECT_TRUE(all(peer.cpu_addr, 4096, 0x3C));
  EXPECT_EQ(destroy_event(id), 0);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

// Every builder's packet, written by the library and run by the engine: each
// does what it says, and the engine refuses none.
TEST_F(CopyTest, EveryBuilderRunsOnTheEngine) {
  buffers();
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  const uint32_t gpu = qv_device[0].gpu_id;
  char* src = static_cast<char*>(local.cpu_addr);
  char* dst = static_cast<char*>(peer.cpu_addr);
  // The default ring, 0x200000 bytes per the capacity arithmetic, has room past this offset for
  // the copy packet.
  constexpr uint64_t kIb = 0x100000;  // an indirect buffer in the ring's own memory, past the packets
  auto u32_at = [](const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(void**, uint32_t event)> write;
    bool completes;    // the row's packets signal the event themselves; otherwise a completion follows
    uint64_t packets;  // what the engine executes, the completion's two included
    std::function<bool()> done;
  };
  const Case cases[] = {
      {"copy",
       [&](void** c, uint32_t) {
         // Each row fills its source before writing the packet, with its own fill byte, so one
         // row's result cannot pass for another's.
         memset(src, 0x11, 4096);
         sdma_copy_cmd_prepare(c, peer.gpu_va, local.gpu_va, 4096);
       },
       false, 3, [&] { return all(dst, 4096, 0x11); }},
      {"three copies",
       [&](void** c, uint32_t) {
         memset(src, 0x22, 8192);
         sdma_copy_cmd_prepare_loop(c, peer.gpu_va, local.gpu_va, 8192, 3);
       },
       false, 5, [&] { return all(dst, 8192, 0x22); }},
      {"fence", [&](void** c, uint32_t) { sdma_fence_cmd_prepare(c, peer.gpu_va + 0x10000, 0xC0FFEE11u); }, false, 3,
       [&] { return u32_at(dst + 0x10000) == 0xC0FFEE11u; }},
      {"poll for a value already there",
       [&](void** c, uint32_t) {
         // The value is in place before the poll is written, so the poll is satisfied at once and
         // the row needs no host write.
         uint32_t seven = 7;
         memcpy(src + 0x20000, &seven, 4);
         sdma_poll_cmd_prepare(c, local.gpu_va + 0x20000, 7);
       },
       false, 3, [] { return true; }},
      {"trap whose context has bits above the 28",
       [&](void** c, uint32_t e) { sdma_interrupt_cmd_sync(c, 0xF0000000u | e); }, true, 1, [] { return true; }},
      {"completion with another context", [&](void** c, uint32_t e) { sdma_interrupt_with_pasid(c, e, 0x0ABCDEFu); },
       true, 2, [] { return true; }},
      {"completion of an event", [&](void** c, uint32_t e) { sdma_interrupt_with_event_id(c, e); }, true, 2,
       [] { return true; }},
      {"indirect buffer holding a copy",
       [&](void** c, uint32_t) {
         memset(src, 0x33, 4096);
         void* ib = static_cast<char*>(r.ring.cpu_addr) + kIb;
         sdma_copy_cmd_prepare(&ib, peer.gpu_va, local.gpu_va, 4096);
         // The indirect packet points at the single copy packet written at kIb, one copy packet
         // long, using the queue's vmid.
         build_indirect_buffer_command(c, r.ring.gpu_va + kIb, SDMA_COPY_PKT_BYTES, r.queue->vmid);
       },
       false, 4, [&] { return all(dst, 4096, 0x33); }},
  };
  // `at` is the running offset, so each row's packets follow the previous row's in the ring.
  uint64_t at = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint32_t id = 0;
    ASSERT_EQ(create_event(&id, 0), 0);
    void* start = static_cast<char*>(r.ring.cpu_addr) + at;
    void* cur = start;
    k.write(&cur, id);
    // Rows that do not signal the event themselves get the 24-byte completion appended, so
    // wait_event has something to wait for.
    if (!k.completes) sdma_interrupt_with_event_id(&cur, id);
    const uint64_t n = static_cast<uint64_t>(static_cast<char*>(cur) - static_cast<char*>(start));
    // The stream must stay below kIb, where the indirect row's copy packet lives.
    ASSERT_LT(at + n, kIb);
    const uint64_t before = sim->packets_executed(gpu);
    ASSERT_EQ(submit_packet(r.queue->queue_id, r.ring.gpu_va + at, n), 0);
    EXPECT_EQ(wait_event(id), 0) << log_text();
    EXPECT_TRUE(k.done());
    // The executed count includes the completion's two packets. For the indirect row, that gives
    // the indirect packet plus its copy plus two, for a total of four.
    EXPECT_EQ(sim->packets_executed(gpu) - before, k.packets);
    EXPECT_EQ(destroy_event(id), 0);
    at += n;
  }
  // An empty engine log means none of the builders' packets was refused.
  EXPECT_TRUE(sim->engine_log().empty());
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

}  // namespace
