// Copies of 4 GiB and more: every copy path writes packets that together
// cover the whole size, or refuses the copy; none copies less and passes.
//
// The engine is held stalled, so the packets stay as written and the
// addresses need no memory behind them.
#include <string.h>

#include <vector>

#include "ring_helpers.h"

using namespace sdmatest;

namespace {

struct Packet {
  uint32_t bytes;
  uint64_t src, dst;
};

// The copy packets among `n` bytes of packets (other packets are skipped by their size).
std::vector<Packet> copies_in(const uint8_t* p, size_t n) {
  std::vector<Packet> out;
  size_t off = 0;
  while (off < n) {
    uint8_t op = p[off];
    size_t len = op == SDMA_OP_COPY       ? SDMA_COPY_PKT_BYTES
                 : op == SDMA_OP_FENCE    ? SDMA_FENCE_PKT_BYTES
                 : op == SDMA_OP_TRAP     ? SDMA_TRAP_PKT_BYTES
                 : op == SDMA_OP_POLL     ? SDMA_POLL_PKT_BYTES
                 : op == SDMA_OP_INDIRECT ? SDMA_INDIRECT_PKT_BYTES
                                          : 0;
    if (len == 0) break;
    if (op == SDMA_OP_COPY) {
      Packet k{};
      memcpy(&k.bytes, p + off + 4, 4);
      memcpy(&k.src, p + off + 12, 8);
      memcpy(&k.dst, p + off + 20, 8);
      out.push_back(k);
    }
    off += len;
  }
  return out;
}

// The packets of one copy cover [src, src + size) to [dst, dst + size) without gaps.
void expect_covers(const std::vector<Packet>& pk, uint64_t src, uint64_t dst, uint64_t size) {
  uint64_t off = 0;
  for (const Packet& k : pk) {
    EXPECT_EQ(k.src, src + off);
    EXPECT_EQ(k.dst, dst + off);
    off += static_cast<uint64_t>(k.bytes) + 1;
  }
  EXPECT_EQ(off, size);
}

class LargeCopyTest : public RingTest {
 protected:
  device_memory src{}, dst{};
  void SetUp() override {
    RingTest::SetUp();
    src.gpu_va = 0x200000000000ull;
    dst.gpu_va = 0x300000000000ull;
    sim->set_timeout_scale(0.0005);
    sim->stall_engine(qv_device[0].gpu_id, true);
  }
  void TearDown() override {
    if (sim) sim->stall_engine(qv_device[0].gpu_id, false);
    RingTest::TearDown();
  }
  std::vector<Packet> ring_copies(ringbuf& r) {
    return copies_in(static_cast<const uint8_t*>(r.ring.cpu_addr), *r.queue->wptr);
  }
};

TEST_F(LargeCopyTest, LoopAndSingleCopySplitSizesBeyondTheLengthWord) {
  struct Case {
    const char* name;
    uint64_t size;
  } cases[] = {{"4 GiB + 5", 0x100000005ull},
               {"exactly 4 GiB", 0x100000000ull},
               {"2 GiB + 1", 0x80000001ull},
               {"5 GiB", 5ull << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int single = 0; single < 2; ++single) {
      SCOPED_TRACE(single ? "sdma_copy" : "sdma_copy_loop");
      ringbuf r;
      ASSERT_EQ(make_ring(&r, 0), 0);
      int ret = single ? sdma_copy(&r, &src, &dst, c.size) : sdma_copy_loop(&r, &src, &dst, c.size, 1);
      EXPECT_EQ(ret, 1);  // the stalled engine times out: no pass
      expect_covers(ring_copies(r), src.gpu_va, dst.gpu_va, c.size);
      EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
    }
  }
}

TEST_F(LargeCopyTest, LoopRepeatsTheWholeSplitCopy) {
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  const uint64_t size = 0x100000005ull;
  EXPECT_EQ(sdma_copy_loop(&r, &src, &dst, size, 3), 1);
  std::vector<Packet> pk = ring_copies(r);
  ASSERT_EQ(pk.size(), 9u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_covers(std::vector<Packet>(pk.begin() + 3 * i, pk.begin() + 3 * i + 3), src.gpu_va, dst.gpu_va, size);
  }
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(LargeCopyTest, PollPathSplitsToo) {
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  const uint64_t size = 0x100000005ull;
  EXPECT_EQ(sdma_copy_poll(&r, &src, &dst, 1, size, 2, 1), 1);
  std::vector<Packet> pk = ring_copies(r);
  ASSERT_EQ(pk.size(), 6u);
  expect_covers(std::vector<Packet>(pk.begin(), pk.begin() + 3), src.gpu_va, dst.gpu_va, size);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(LargeCopyTest, IndirectBufferHoldsTheSplitCopy) {
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  const uint64_t size = 0x100000005ull;
  uint64_t ib_va = xvm_start;  // the indirect buffer is the next range taken
  EXPECT_EQ(sdma_copy_use_indirect_buffer(&r, &src, &dst, size), 1);
  uint64_t pa = 0;
  ASSERT_EQ(va_to_pa(ib_va, &pa, qv_device[0].gpu_id), 0);
  std::vector<uint8_t> ib(3 * SDMA_COPY_PKT_BYTES + SDMA_COMPLETION_BYTES);
  ASSERT_TRUE(sim->read_physical(pa, ib.data(), ib.size()));
  expect_covers(copies_in(ib.data(), ib.size()), src.gpu_va, dst.gpu_va, size);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(LargeCopyTest, CopyThatCannotFitIsRefused) {
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0, 4096), 0);
  // 4 KiB of ring holds 145 packets: a copy needing more is refused, not cut.
  const uint64_t huge = 146ull * 0x80000000ull;
  EXPECT_EQ(sdma_copy_loop(&r, &src, &dst, huge, 1), -1);
  EXPECT_EQ(sdma_copy(&r, &src, &dst, huge), -1);
  EXPECT_EQ(*r.queue->wptr, 0u);
  EXPECT_TRUE(logged("ring buffer has no room for the copy"));
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

}  // namespace
