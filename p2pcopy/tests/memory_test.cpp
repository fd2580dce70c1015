// GPU virtual addresses, memory requests, get/put_memory, export and import.
#include <errno.h>
#include <string.h>

#include "sim_fixture.h"

using namespace sdmatest;

namespace {

// One granule of 2 MiB; get_va rounds every size up to whole granules, as the tests below show.
constexpr uint64_t G = 0x200000;

// Each test starts with the layer already initialised through start_and_init.
class MemoryTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    start_and_init();
  }
};

// Sizes 1, G and G+1 take one, one and two granules, so a is the aperture base, b = a+G, c = b+G,
// and d lands at c+2G because c used two granules.
TEST_F(MemoryTest, GetVaRoundsToTheGranule) {
  uint64_t a = get_va(1, XVM_APERTURE);
  uint64_t b = get_va(G, XVM_APERTURE);
  uint64_t c = get_va(G + 1, XVM_APERTURE);
  uint64_t d = get_va(1, XVM_APERTURE);
  EXPECT_EQ(a, 0x100000000000ull);
  EXPECT_EQ(b, a + G);
  EXPECT_EQ(c, b + G);
  EXPECT_EQ(d, c + 2 * G);
  EXPECT_TRUE(logged(" get XVM_APERTURE va is 0x100000000000, size is 0x200000"));
}

// With four granules, 3G fits at the start and G ends exactly on xvm_end, which is accepted; after
// that no byte is left.
TEST_F(MemoryTest, ApertureEndIsExact) {
  xvm_start = 0x1000000;
  xvm_end = 0x1000000 + 4 * G;
  EXPECT_EQ(get_va(3 * G, XVM_APERTURE), 0x1000000u);
  EXPECT_EQ(get_va(G, XVM_APERTURE), 0x1000000u + 3 * G);  // ends exactly at xvm_end
  EXPECT_EQ(get_va(1, XVM_APERTURE), VA_INVALID);
  EXPECT_TRUE(logged("XVM_APERTURE space is not enough"));
}

// A zero size and aperture types 2 and 3 are refused, and put_va logs an invalid type the same way
// get_va does.
TEST_F(MemoryTest, InvalidArguments) {
  EXPECT_EQ(get_va(0, XVM_APERTURE), VA_INVALID);
  EXPECT_TRUE(logged("xvm va size 0 is invalid"));
  EXPECT_EQ(get_va(G, 3), VA_INVALID);
  EXPECT_TRUE(logged("aperture_type 3 is invalid"));
  put_va(G, 2);
  EXPECT_TRUE(logged("aperture_type 2 is invalid"));
}

// Both sizes overflow when rounded up to a granule; each is refused as not enough space and
// xvm_start is left untouched, so the next G-sized request returns the old top.
TEST_F(MemoryTest, SizeThatCannotBeRoundedIsRefused) {
  uint64_t top = xvm_start;
  EXPECT_EQ(get_va(~0ull, XVM_APERTURE), VA_INVALID);
  EXPECT_EQ(get_va(~0ull - G, XVM_APERTURE), VA_INVALID);
  EXPECT_TRUE(logged("XVM_APERTURE space is not enough"));
  EXPECT_EQ(xvm_start, top);
  EXPECT_EQ(get_va(G, XVM_APERTURE), top);  // nothing was handed out twice
  EXPECT_EQ(get_va(G, XVM_APERTURE), top + G);
}

// Until the hidden bounds are set, the hidden aperture has no room; once set, two requests both
// return its start, so this aperture does not advance between calls.
TEST_F(MemoryTest, HiddenApertureWithoutK900) {
  EXPECT_EQ(get_va(G, HIDDEN_PRIVATE_APERTURE), VA_INVALID);
  EXPECT_TRUE(logged("HIDDEN_PRIVATE_APERTURE space is not enough"));
  k900_private_hidden_start = 0x3000000000ull;
  k900_private_hidden_end = 0x3fffffffffull;
  EXPECT_EQ(get_va(G, HIDDEN_PRIVATE_APERTURE), 0x3000000000ull);
  EXPECT_EQ(get_va(G, HIDDEN_PRIVATE_APERTURE), 0x3000000000ull);
}

// Returning ranges in the reverse order of taking them moves xvm_start back to where it began, and
// the next request gets a again.
TEST_F(MemoryTest, StackOrderStillMovesTheBumpPointer) {
  uint64_t start = xvm_start;
  uint64_t a = get_va(G, XVM_APERTURE);
  get_va(3 * G, XVM_APERTURE);
  put_va(3 * G, XVM_APERTURE);
  put_va(G, XVM_APERTURE);
  EXPECT_EQ(xvm_start, start);
  EXPECT_EQ(get_va(G, XVM_APERTURE), a);
}

// Trace: a, b and c are taken in order; put_va by size alone is refused because c is last; freeing
// a leaves a one-granule hole; a 2G request cannot use it and is taken past c; a G request fills
// the hole at a; freeing b and e joins a two-granule hole at a; freeing d, the top range, lowers
// the bump pointer to c+2G.
TEST_F(MemoryTest, OutOfOrderReturnsNeverOverlapLiveRanges) {
  uint64_t a = get_va(G, XVM_APERTURE);
  uint64_t b = get_va(G, XVM_APERTURE);
  uint64_t c = get_va(2 * G, XVM_APERTURE);
  // A size-only return of a range that is not the last one taken is refused.
  put_va(G, XVM_APERTURE);
  EXPECT_TRUE(logged("is not the last range taken"));
  ASSERT_EQ(put_va_at(a, G, XVM_APERTURE), 0);
  EXPECT_EQ(put_va_at(a, G, XVM_APERTURE), -1);  // not twice
  uint64_t d = get_va(2 * G, XVM_APERTURE);      // does not fit the hole at a
  EXPECT_GE(d, c + 2 * G);
  uint64_t e = get_va(G, XVM_APERTURE);  // reuses a
  EXPECT_EQ(e, a);
  ASSERT_EQ(put_va_at(b, G, XVM_APERTURE), 0);
  ASSERT_EQ(put_va_at(e, G, XVM_APERTURE), 0);
  EXPECT_EQ(get_va(2 * G, XVM_APERTURE), a);  // a and b coalesced
  ASSERT_EQ(put_va_at(d, 2 * G, XVM_APERTURE), 0);
  EXPECT_EQ(xvm_start, c + 2 * G);  // the top range went back to the bump pointer
}

// The simulator allows device 0 only G bytes, so the 4G allocation fails in the driver; the
// address range is given back, and the next allocation of 4096 bytes lands at the same base.
TEST_F(MemoryTest, AllocDeviceMemGivesTheRangeBackOnFailure) {
  uint64_t before = xvm_start;
  sim->memory_budget(qv_device[0].gpu_id, G);
  device_memory m = {};
  EXPECT_NE(alloc_device_mem(&m, 0, 4 * G), 0);
  EXPECT_TRUE(logged("failed to alloc memory in gpu 1001"));
  EXPECT_EQ(xvm_start, before);
  device_memory ok = {};
  ASSERT_EQ(alloc_device_mem(&ok, 0, 4096), 0);
  EXPECT_EQ(ok.gpu_va, before);
  EXPECT_EQ(ok.flags, MEM_FLAGS_TEST);
  EXPECT_NE(ok.cpu_addr, nullptr);
  EXPECT_EQ(put_memory(&ok, 0, -1), 0);
}

// When the aperture cannot hold the size, alloc_device_mem stops before any allocation request
// reaches the driver.
TEST_F(MemoryTest, AllocDeviceMemOnExhaustedApertureFails) {
  xvm_end = xvm_start + G;
  device_memory m = {};
  EXPECT_EQ(alloc_device_mem(&m, 0, 2 * G), -1);
  EXPECT_TRUE(sim->requests(QUILL_IOC_ALLOC_GPU_MEMORY).empty());
}

// switch_mode 1 changes the flags alloc_device_mem chooses from MEM_FLAGS_TEST to
// MEM_FLAGS_TEST_QUARN.
TEST_F(MemoryTest, QuarnSwitchFlags) {
  switch_mode = 1;
  device_memory m = {};
  ASSERT_EQ(alloc_device_mem(&m, 1, 8192), 0);
  EXPECT_EQ(m.flags, MEM_FLAGS_TEST_QUARN);
  put_memory(&m, 1, -1);
}

// A fresh record costs exactly three requests, in order: allocate, map, translate; writing through
// cpu_addr and then reading back at the physical address of va+100 shows that the CPU view and the
// translation reach the same memory.
TEST_F(MemoryTest, GetMemoryIssuesAllocMapTranslate) {
  sim->clear_requests();
  device_memory m = {};
  m.gpu_va = get_va(G, XVM_APERTURE);
  m.size = 8192;
  m.flags = MEM_FLAGS_TEST;
  ASSERT_EQ(get_memory(&m, 0, -1), 0);
  auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].code, QUILL_IOC_ALLOC_GPU_MEMORY);
  auto al = record<quill_alloc_memory_args>(reqs[0].in);
  EXPECT_EQ(al.va_addr, m.gpu_va);
  EXPECT_EQ(al.size, 8192u);
  EXPECT_EQ(al.gpu_id, 1001u);
  EXPECT_EQ(al.flags, MEM_FLAGS_TEST);
  auto mp = record<quill_map_memory_args>(reqs[1].in);
  EXPECT_EQ(mp.n_devices, 1u);
  EXPECT_EQ(mp.map_flags, 0u);
  EXPECT_EQ(mp.va_addr, m.gpu_va);
  EXPECT_EQ(reqs[2].code, QUILL_IOC_VA_TO_PA);
  EXPECT_TRUE(logged("device [0]     1001 va 0x"));
  memset(m.cpu_addr, 0x33, 8192);
  uint64_t pa = 0;
  ASSERT_EQ(va_to_pa(m.gpu_va + 100, &pa, 1001), 0);
  uint8_t b = 0;
  ASSERT_TRUE(sim->read_physical(pa, &b, 1));
  EXPECT_EQ(b, 0x33);
  size_t allocs = sim->live_allocations(), maps = sim->live_mappings();
  // put_memory drops exactly one allocation and one mapping and issues no unmap the simulator
  // rejects.
  ASSERT_EQ(put_memory(&m, 0, -1), 0);
  EXPECT_EQ(sim->live_allocations(), allocs - 1);
  EXPECT_EQ(sim->live_mappings(), maps - 1);
  EXPECT_EQ(sim->bad_unmaps(), 0u);
}

// A second node makes one map request for two devices with MAP_FLAGS_PEER and one translation per
// GPU, local GPU first; teardown still issues a single unmap.
TEST_F(MemoryTest, TwoGpuMappingUsesPeerFlagsAndTranslatesOnBoth) {
  sim->clear_requests();
  device_memory m = {};
  m.gpu_va = get_va(G, XVM_APERTURE);
  m.size = G;
  m.flags = MEM_FLAGS_TEST;
  ASSERT_EQ(get_memory(&m, 0, 1), 0);
  EXPECT_TRUE(logged("Custom gpu id = 1002, layout node = 2, fd ="));
  auto maps = sim->requests(QUILL_IOC_MAP_GPU_MEMORY);
  ASSERT_EQ(maps.size(), 1u);
  auto mp = record<quill_map_memory_args>(maps[0].in);
  EXPECT_EQ(mp.n_devices, 2u);
  EXPECT_EQ(mp.map_flags, MAP_FLAGS_PEER);
  auto tr = sim->requests(QUILL_IOC_VA_TO_PA);
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(record<quill_va_to_pa_args>(tr[0].in).gpu_id, 1001u);
  EXPECT_EQ(record<quill_va_to_pa_args>(tr[1].in).gpu_id, 1002u);
  EXPECT_EQ(put_memory(&m, 0, 1), 0);
  EXPECT_EQ(sim->requests(QUILL_IOC_UNMAP_GPU_MEMORY).size(), 1u);
}

// A record that carries DEVICE_MEMORY_MAGIC and a handle is only mapped: no second allocation
// request is made.
TEST_F(MemoryTest, MarkedRecordIsMappedNotAllocatedAgain) {
  uint64_t h = 0, off = 0;
  uint64_t va = get_va(G, XVM_APERTURE);
  ASSERT_EQ(allocate_device_memory(1001, va, 4096, &off, MEM_FLAGS_TEST, &h), 0);
  sim->clear_requests();
  device_memory m = {};
  m.gpu_va = va;
  m.size = 4096;
  m.flags = MEM_FLAGS_TEST;
  m.handle = h;
  m.mmap_offset = off;
  m.magic = DEVICE_MEMORY_MAGIC;
  ASSERT_EQ(get_memory(&m, 0, -1), 0);
  EXPECT_TRUE(sim->requests(QUILL_IOC_ALLOC_GPU_MEMORY).empty());
  EXPECT_EQ(sim->requests(QUILL_IOC_MAP_GPU_MEMORY).size(), 1u);
  EXPECT_NE(m.cpu_addr, nullptr);
  put_memory(&m, 0, -1);
}

// The map request fails once; get_memory returns -1 and frees the allocation it had just made.
TEST_F(MemoryTest, MapFailureFreesTheAllocation) {
  size_t before = sim->live_allocations();
  sim->fail_request(QUILL_IOC_MAP_GPU_MEMORY, 1, EINVAL);
  device_memory m = {};
  m.gpu_va = get_va(G, XVM_APERTURE);
  m.size = 4096;
  m.flags = MEM_FLAGS_TEST;
  EXPECT_EQ(get_memory(&m, 0, -1), -1);
  EXPECT_TRUE(logged("ioctl QUILL_IOC_MAP_GPU_MEMORY failed, ret: -1"));
  EXPECT_EQ(sim->live_allocations(), before);
}

// A failed translation makes get_memory unmap and free, leaving no allocation and no live mapping
// behind.
TEST_F(MemoryTest, TranslateFailureUnmapsAndFrees) {
  size_t before = sim->live_allocations();
  sim->fail_request(QUILL_IOC_VA_TO_PA, 1, EFAULT);
  device_memory m = {};
  m.gpu_va = get_va(G, XVM_APERTURE);
  m.size = 4096;
  m.flags = MEM_FLAGS_TEST;
  EXPECT_EQ(get_memory(&m, 0, -1), -1);
  EXPECT_TRUE(logged("va_to_pa for 0x"));
  EXPECT_TRUE(logged("va_to_pa failed"));
  EXPECT_EQ(sim->requests(QUILL_IOC_UNMAP_GPU_MEMORY).size(), 1u);
  EXPECT_EQ(sim->live_allocations(), before);
  EXPECT_EQ(sim->live_mappings(), 0u);
}

// A null record, node 2 and node -1 are refused with -1 before anything is sent to the driver.
TEST_F(MemoryTest, InvalidRecordAndNode) {
  EXPECT_EQ(get_memory(nullptr, 0, -1), -1);
  EXPECT_TRUE(logged("Invalid mem parameter."));
  device_memory m = {};
  EXPECT_EQ(get_memory(&m, 2, -1), -1);
  EXPECT_TRUE(logged("Invalid device node parameter 2."));
  EXPECT_EQ(put_memory(&m, -1, -1), -1);
}

// Host memory gets a page-aligned CPU address that is also stored in mmap_offset, and no mapping
// appears in the simulator.
TEST_F(MemoryTest, HostMemoryIsNotMappedThroughTheRenderNode) {
  size_t maps = sim->live_mappings();
  device_memory m = {};
  m.gpu_va = get_va(G, XVM_APERTURE);
  m.size = 3 * 4096;
  m.flags = MEM_FLAG_HOST | MEM_FLAG_CPU_MAP;
  ASSERT_EQ(get_memory(&m, 0, -1), 0);
  ASSERT_NE(m.cpu_addr, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.cpu_addr) % 4096, 0u);
  EXPECT_EQ(m.mmap_offset, reinterpret_cast<uint64_t>(m.cpu_addr));
  EXPECT_EQ(sim->live_mappings(), maps);
  put_memory(&m, 0, -1);
}

// With host_rc_snoop cleared, MEM_FLAG_NO_SNOOP is added to the requested flags.
TEST_F(MemoryTest, NoSnoopFlagWhenHostDoesNotSnoop) {
  host_rc_snoop = 0;
  sim->clear_requests();
  uint64_t h = 0, off = 0;
  ASSERT_EQ(allocate_device_memory(1001, get_va(G, XVM_APERTURE), 4096, &off, MEM_FLAGS_QUEUE, &h), 0);
  auto r = record<quill_alloc_memory_args>(sim->requests(QUILL_IOC_ALLOC_GPU_MEMORY)[0].in);
  EXPECT_EQ(r.flags, MEM_FLAGS_QUEUE | MEM_FLAG_NO_SNOOP);
  free_device_memory(h);
}

// Pages exported from node 1 are imported on node 0 at the same address, and both GPUs then
// translate it to one physical address; teardown unmaps and frees the import, frees the export
// handle, then puts back the peer buffer.
TEST_F(MemoryTest, ExportAndImportShareBytes) {
  device_memory peer = {};
  ASSERT_EQ(alloc_device_mem(&peer, 1, 64 * 1024), 0);
  memset(peer.cpu_addr, 0xA7, 64 * 1024);
  shmem_page list[SHMEM_PAGE_MAX] = {};
  uint32_t count = 0;
  uint64_t exp = 0;
  ASSERT_EQ(get_memory_pas(qv_device[1].gpu_id, peer.handle, list, sizeof list, &count, &exp), 0);
  ASSERT_GE(count, 1u);
  EXPECT_NE(exp, 0u);
  EXPECT_TRUE(logged("[shmem] handle 0x"));
  quill_import_shmem_args args = {};
  args.va_addr = peer.gpu_va;  // the peer's own address, on the local GPU
  args.gpu_id = qv_device[0].gpu_id;
  args.count = count;
  args.list_ptr = reinterpret_cast<uint64_t>(list);
  ASSERT_EQ(import_shmem(&args), 0);
  EXPECT_NE(args.handle, 0u);
  uint64_t pa_local = 0, pa_peer = 0;
  ASSERT_EQ(va_to_pa(peer.gpu_va, &pa_local, qv_device[0].gpu_id), 0);
  ASSERT_EQ(va_to_pa(peer.gpu_va, &pa_peer, qv_device[1].gpu_id), 0);
  EXPECT_EQ(pa_local, pa_peer);
  EXPECT_TRUE(logged("[shmem]     1001 va 0x"));
  uint32_t id = qv_device[0].gpu_id;
  EXPECT_EQ(unmap_device_memory(args.handle, &id, 1), 0);
  EXPECT_EQ(free_device_memory(args.handle), 0);
  EXPECT_EQ(free_device_memory(exp), 0);
  EXPECT_EQ(put_memory(&peer, 1, -1), 0);
}

TEST_F(MemoryTest, ExportFailureIsLogged) {
  shmem_page list[4];
  uint32_t count = 0;
  uint64_t exp = 0;
  // An unknown handle makes the export request fail, and the log line is matched exactly as the
  // layer writes it.
  EXPECT_NE(get_memory_pas(1001, 999999, list, sizeof list, &count, &exp), 0);
  EXPECT_TRUE(logged("quill_ioctl QUILL_IOC_EXPORT_SHMEM faile, ret: -1"));
}

}  // namespace
