// SDMA queues and ring buffers.
#include <errno.h>

#include "ring_helpers.h"
#include "testkit/capture.h"

using namespace sdmatest;

namespace {

// Each of these type numbers is refused by create_ringbuf with -1 and a log line naming the type.
TEST_F(RingTest, UnsupportedTypesAreRefused) {
  for (uint32_t t : {2u, 3u, 8u}) {
    ringbuf r = {};
    r.type = t;
    EXPECT_EQ(create_ringbuf(&r, 0), -1);
    EXPECT_TRUE(logged("Unsupported ring buffer type " + std::to_string(t)));
  }
  // The refusal comes before any queue is asked for, so the simulator has recorded no create-queue
  // request.
  EXPECT_TRUE(sim->requests(QUILL_IOC_CREATE_QUEUE).empty());
}

TEST_F(RingTest, NormalRingLayout) {
  sim->clear_requests();
  ringbuf r;
  // make_ring makes exactly two GPU allocations: first the 4096-byte queue metadata at
  // ringbug_queue_gpu_va, then the ring itself.
  ASSERT_EQ(make_ring(&r, 0), 0) << log_text();
  auto allocs = sim->requests(QUILL_IOC_ALLOC_GPU_MEMORY);
  ASSERT_EQ(allocs.size(), 2u);
  auto meta = record<quill_alloc_memory_args>(allocs[0].in);
  EXPECT_EQ(meta.size, 4096u);
  EXPECT_EQ(meta.flags, MEM_FLAGS_QUEUE);
  EXPECT_EQ(meta.va_addr, ringbug_queue_gpu_va);
  auto ring = record<quill_alloc_memory_args>(allocs[1].in);
  // The ring allocation is the 0x200000-byte ring plus one 4096-byte page, which holds the write
  // pointer, read pointer and aux word at offsets 0, 8 and 16 past the ring's end.
  EXPECT_EQ(ring.size, 0x200000u + 4096u);
  auto cq = record<quill_create_queue_args>(sim->requests(QUILL_IOC_CREATE_QUEUE)[0].in);
  uint64_t a = r.ring.gpu_va;
  EXPECT_EQ(cq.ring_base_address, a);
  EXPECT_EQ(cq.write_pointer_address, a + 0x200000);
  EXPECT_EQ(cq.read_pointer_address, a + 0x200008);
  EXPECT_EQ(cq.aux_address, a + 0x200010);
  EXPECT_EQ(cq.ring_size, 0x200000u);
  EXPECT_EQ(cq.gpu_id, 1001u);
  EXPECT_EQ(cq.queue_type, 1u);
  EXPECT_EQ(cq.queue_word60, 1u);
  EXPECT_EQ(cq.queue_word136, 1u);
  EXPECT_EQ(cq.queue_param0, 0u);
  // The queue record lives in the metadata allocation's CPU mapping, not in separately allocated
  // memory.
  ringbuf_queue* q = r.queue;
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<void*>(q), r.metadata.cpu_addr);
  EXPECT_EQ(q->ring_size, 0x200000u);
  EXPECT_EQ(q->gpu_id, 1001u);
  EXPECT_EQ(q->vmid, 5u);
  // The CPU-side write and read pointers sit at the same offsets past the ring as the GPU
  // addresses passed to create-queue.
  EXPECT_EQ(reinterpret_cast<char*>(const_cast<uint64_t*>(q->wptr)), static_cast<char*>(r.ring.cpu_addr) + 0x200000);
  EXPECT_EQ(reinterpret_cast<char*>(const_cast<uint64_t*>(q->rptr)), static_cast<char*>(r.ring.cpu_addr) + 0x200008);
  EXPECT_EQ(*q->wptr, 0u);
  EXPECT_EQ(*q->rptr, 0u);
  // The doorbell points into a doorbell-page mapping at the offset's remainder.
  uintptr_t rem = q->doorbell_offset % 16384;
  // For example, an offset of 0x4008 leaves a remainder of 8, so the doorbell must lie 8 bytes
  // past a page boundary.
  EXPECT_EQ((reinterpret_cast<uintptr_t>(q->doorbell) - rem) % 4096, 0u);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
  EXPECT_EQ(sim->bad_unmaps(), 0u);
}

TEST_F(RingTest, QueueParametersArePassedWhenTheThirdIsSet) {
  ringbuf r = {};
  ASSERT_EQ(set_ringbuf_queue_gpu_va(), 0);
  // As in the normal layout, the reserved range is the ring size plus one page for the pointers
  // that follow the ring.
  r.ring.gpu_va = get_va(4096 + 0x10000, XVM_APERTURE);
  r.ring.size = 0x10000;
  r.type = 0;
  r.queue_param0 = 11;
  r.queue_param1 = 22;
  r.queue_param2 = 33;
  // Device index 1 is the second GPU, hence gpu_id 1002 where index 0 gave 1001.
  ASSERT_EQ(create_ringbuf(&r, 1), 0);
  auto cq = record<quill_create_queue_args>(sim->requests(QUILL_IOC_CREATE_QUEUE)[0].in);
  EXPECT_EQ(cq.queue_param0, 11u);
  EXPECT_EQ(cq.queue_param1, 22u);
  EXPECT_EQ(cq.queue_param2, 33u);
  EXPECT_EQ(cq.gpu_id, 1002u);
  EXPECT_EQ(destroy_ringbuf(&r, 1), 0);
}

// Cycles of the create/destroy test: the sanitizer build runs fewer, since a
// leak shows in the counters after the very first cycle anyway.
#ifndef QUEUE_CYCLES
#define QUEUE_CYCLES 10000
#endif

TEST_F(RingTest, CreateDestroyTenThousandTimesLeaksNothing) {
  // Counters are taken after SetUp, so the loop is measured against whatever the fixture already
  // holds.
  size_t maps = sim->live_mappings(), allocs = sim->live_allocations(), fds = sim->live_descriptors();
  // No doorbell is rung here: the engines sit out, so unmapping stays cheap.
  for (auto& d : cfg.topo.gpus) sim->stall_engine(d.gpu_id, true);
  // One ring VA range is reserved once and reused by every cycle, so the loop does not grow the
  // address space.
  ASSERT_EQ(set_ringbuf_queue_gpu_va(), 0);
  uint64_t ring_va = get_va(4096 + 0x10000, XVM_APERTURE);
  for (int i = 0; i < QUEUE_CYCLES; ++i) {
    ringbuf r = {};
    r.ring.gpu_va = ring_va;
    r.ring.size = 0x10000;
    r.type = 1;
    // Cycles alternate between the two devices.
    ASSERT_EQ(create_ringbuf(&r, i % 2), 0) << "iteration " << i;
    // Each live ring adds exactly three mappings, and destroy must remove all three before the
    // next cycle.
    ASSERT_EQ(sim->live_mappings(), maps + 3) << "iteration " << i;  // metadata, ring, doorbell page
    ASSERT_EQ(destroy_ringbuf(&r, i % 2), 0) << "iteration " << i;
    ASSERT_EQ(sim->live_mappings(), maps) << "iteration " << i;
    // Clearing the simulator's request log every 1000 cycles keeps it from growing with the cycle
    // count.
    if (i % 1000 == 999) sim->clear_requests();  // the request log is not what is measured here
  }
  EXPECT_EQ(sim->live_mappings(), maps);
  EXPECT_EQ(sim->live_allocations(), allocs);
  EXPECT_EQ(sim->live_descriptors(), fds);
  EXPECT_EQ(sim->live_queues(), 0u);
  EXPECT_EQ(sim->bad_unmaps(), 0u);
}

TEST_F(RingTest, DestroyWithoutDescriptorTouchesNothing) {
  ringbuf r = {};
  sim->clear_requests();
  // A zeroed ringbuf and a null pointer both fail with -1 before any request reaches the
  // simulator.
  EXPECT_EQ(destroy_ringbuf(&r, 0), -1);
  EXPECT_EQ(destroy_ringbuf(nullptr, 0), -1);
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(RingTest, QueueTimeOutGives110AndReleasesMemory) {
  size_t allocs = sim->live_allocations(), maps = sim->live_mappings();
  sim->queue_timeouts(true);
  ringbuf r;
  // The timeout code comes back as it is rather than as -1, and the generic creation-failure line
  // is not logged; the metadata and ring memory are still released.
  EXPECT_EQ(make_ring(&r, 0), 110);
  EXPECT_FALSE(logged("failed to create ringbuf"));
  EXPECT_EQ(sim->live_allocations(), allocs);
  EXPECT_EQ(sim->live_mappings(), maps);
  // submit_packet passes the same timeout code through.
  EXPECT_EQ(submit_packet(1, 0x1000, 64), 110);
  sim->queue_timeouts(false);
}

TEST_F(RingTest, CreateFailureIsLogged) {
  // The second argument picks which occurrence of the request fails: 1 fails the first
  // create-queue call.
  sim->fail_request(QUILL_IOC_CREATE_QUEUE, 1, EINVAL);
  ringbuf r;
  EXPECT_EQ(make_ring(&r, 0), -1);
  EXPECT_TRUE(logged("failed to create ringbuf: -1"));
  EXPECT_EQ(sim->live_allocations(), 0u);
}

// Occurrence 1 of the allocation request is the metadata, the first of make_ring's two
// allocations.
TEST_F(RingTest, MetadataFailureIsLogged) {
  sim->fail_request(QUILL_IOC_ALLOC_GPU_MEMORY, 1, ENOMEM);
  ringbuf r;
  EXPECT_EQ(make_ring(&r, 0), -1);
  EXPECT_TRUE(logged("failed to alloc ring metadate: -1"));
}

TEST_F(RingTest, RingMemoryFailureReleasesMetadata) {
  // Occurrence 2 is the ring memory, so the metadata already allocated must be freed on this path.
  sim->fail_request(QUILL_IOC_ALLOC_GPU_MEMORY, 2, ENOMEM);
  ringbuf r;
  EXPECT_EQ(make_ring(&r, 0), -1);
  EXPECT_TRUE(logged("failed to alloc memory: -1"));
  EXPECT_EQ(sim->live_allocations(), 0u);
  EXPECT_EQ(sim->live_mappings(), 0u);
}

TEST_F(RingTest, FailedDestroyReleasesNothing) {
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  size_t allocs = sim->live_allocations();
  sim->fail_request(QUILL_IOC_DESTROY_QUEUE, 1, EBUSY);
  // A failed destroy keeps every allocation, so a later destroy can still succeed and release
  // everything.
  EXPECT_EQ(destroy_ringbuf(&r, 0), -1);
  EXPECT_EQ(sim->live_allocations(), allocs);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
  EXPECT_EQ(sim->live_allocations(), 0u);
  EXPECT_EQ(sim->bad_unmaps(), 0u);
}

TEST_F(RingTest, SubmitPacketRequest) {
  ringbuf r;
  ASSERT_EQ(make_ring(&r, 0), 0);
  sim->clear_requests();
  // A zero-length submit is rejected by the simulator with errno 22, yet the request is still
  // recorded with the queue id and packet address.
  EXPECT_EQ(submit_packet(r.queue->queue_id, r.ring.gpu_va, 0), -1);
  EXPECT_TRUE(logged("failed to submit packet: -1, errno = 22"));
  auto s = record<quill_submit_packet_args>(sim->requests(QUILL_IOC_SUBMIT_PACKET)[0].in);
  EXPECT_EQ(s.queue_id, r.queue->queue_id);
  EXPECT_EQ(s.packet_address, r.ring.gpu_va);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

TEST_F(RingTest, CcxRingReadsVmInfoDirectlyAsRoot) {
  cfg.topo.root_user = true;
  // The root flag takes effect only after the simulator restarts, so test_init must run again.
  restart();
  ASSERT_EQ(test_init(), 0);
  ASSERT_EQ(set_ringbuf_queue_gpu_va(), 0);
  ringbuf r = {};
  r.type = 4;
  testkit::Capture capture(testkit::Stream::out);
  // As root, the type 4 ring reads VM info and prints it to stdout; its create-queue request
  // carries ring size 0x200000 but base address 0.
  ASSERT_EQ(create_ringbuf(&r, 0), 0);
  std::string out = capture.text();
  EXPECT_NE(out.find("quill vm: 2 gpus"), std::string::npos);
  EXPECT_TRUE(logged("reading vm info:"));
  auto cq = record<quill_create_queue_args>(sim->requests(QUILL_IOC_CREATE_QUEUE)[0].in);
  EXPECT_EQ(cq.ring_size, 0x200000u);
  EXPECT_EQ(cq.queue_type, 4u);
  EXPECT_EQ(cq.ring_base_address, 0u);
  EXPECT_EQ(cq.queue_word136, 0u);
  EXPECT_NE(r.ccx_queue_id, 0u);
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
  auto d = record<quill_destroy_queue_args>(sim->requests(QUILL_IOC_DESTROY_QUEUE)[0].in);
  // Destroy uses the queue id from ccx_queue_id, not the one in the queue record.
  EXPECT_EQ(d.queue_id, r.ccx_queue_id);
  EXPECT_EQ(sim->live_queues(), 0u);
  EXPECT_EQ(sim->live_allocations(), 0u);
}

TEST_F(RingTest, CcxRingPrintsNothingForOtherUsers) {
  ASSERT_EQ(set_ringbuf_queue_gpu_va(), 0);
  ringbuf r = {};
  // Without the root flag the type 7 ring is still created but writes nothing to stdout.
  r.type = 7;
  testkit::Capture capture(testkit::Stream::out);
  ASSERT_EQ(create_ringbuf(&r, 0), 0);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(destroy_ringbuf(&r, 0), 0);
}

}  // namespace

namespace {

// Passes everything to the simulator and records the mappings asked for.
struct MmapRecorder {
  const qv_platform* inner;
  qv_platform ops;
  std::vector<std::pair<off_t, size_t>> maps;
  static MmapRecorder* self(void* c) { return static_cast<MmapRecorder*>(c); }
  explicit MmapRecorder(const qv_platform* p) : inner(p) {
    // The table is copied and ctx is pointed at the recorder, so each wrapper below finds the
    // recorder through self(c) and forwards to the inner table with the inner ctx; a callback left
    // unwrapped would be called with the recorder as its context.
    ops = *p;
    ops.ctx = this;
    ops.open = [](void* c, const char* path, int f) { return self(c)->inner->open(self(c)->inner->ctx, path, f); };
    ops.close = [](void* c, int fd) { return self(c)->inner->close(self(c)->inner->ctx, fd); };
    ops.ioctl = [](void* c, int fd, unsigned long r, void* a) {
      return self(c)->inner->ioctl(self(c)->inner->ctx, fd, r, a);
    };
    ops.mmap = [](void* c, void* addr, size_t len, int prot, int flags, int fd, off_t off) {
      // Only mmap records anything: the offset and length of each mapping, in call order.
      self(c)->maps.emplace_back(off, len);
      return self(c)->inner->mmap(self(c)->inner->ctx, addr, len, prot, flags, fd, off);
    };
    ops.munmap = [](void* c, void* a, size_t l) { return self(c)->inner->munmap(self(c)->inner->ctx, a, l); };
    ops.fopen = [](void* c, const char* path, const char* m) {
      return self(c)->inner->fopen(self(c)->inner->ctx, path, m);
    };
    ops.opendir = [](void* c, const char* path) { return self(c)->inner->opendir(self(c)->inner->ctx, path); };
    ops.page_size = [](void* c) { return self(c)->inner->page_size(self(c)->inner->ctx); };
    ops.is_root = [](void* c) { return self(c)->inner->is_root(self(c)->inner->ctx); };
  }
};

TEST_F(RingTest, DoorbellPageIsMappedAtTheRoundedOffset) {
  MmapRecorder rec(seam->platform());
  qv_platform_bind(&rec.ops);
  ringbuf first, second;
  ASSERT_EQ(make_ring(&first, 1), 0);   // second GPU: its doorbells start at 0x4000
  ASSERT_EQ(make_ring(&second, 1), 0);  // its second doorbell: offset 0x4008
  ringbuf_queue* q = second.queue;
  EXPECT_EQ(q->doorbell_offset, 0x4008u);
  ASSERT_FALSE(rec.maps.empty());
  // The last mapping is the doorbell page: 0x4008 rounded down to a multiple of 16384 gives offset
  // 0x4000, mapped whole at 16384 bytes.
  EXPECT_EQ(rec.maps.back().first, 0x4000);
  EXPECT_EQ(rec.maps.back().second, 16384u);
  // The doorbell lies 8 bytes into that mapping, which is the offset's remainder.
  EXPECT_EQ((reinterpret_cast<uintptr_t>(q->doorbell) - 8) % 4096, 0u);
  EXPECT_EQ(destroy_ringbuf(&second, 1), 0);
  EXPECT_EQ(destroy_ringbuf(&first, 1), 0);
  qv_platform_bind(seam->platform());
  EXPECT_EQ(sim->bad_unmaps(), 0u);
}

}  // namespace
