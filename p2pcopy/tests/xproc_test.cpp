// Export in one process, import in a second: both see the same bytes. And a
// second simulated host with another topology: a copy into its memory lands
// there, and an address of a host that does not exist fails the copy.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <vector>

#include "ring_helpers.h"
#include "xproc.h"

extern char** environ;

using namespace sdmatest;

namespace {

using CrossProcessTest = RingTest;

TEST_F(CrossProcessTest, ExportedPagesAreSharedWithASecondProcess) {
  ASSERT_EQ(cfg.topo.gpus[0].vram_bytes, kXprocVram);
  constexpr uint64_t kBytes = 192 * 1024;
  device_memory buf = {};
  ASSERT_EQ(alloc_device_mem(&buf, 0, kBytes), 0);
  memset(buf.cpu_addr, 0x5A, kBytes);
  shmem_page list[SHMEM_PAGE_MAX] = {};
  uint32_t count = 0;
  uint64_t exp = 0;
  ASSERT_EQ(get_memory_pas(qv_device[0].gpu_id, buf.handle, list, sizeof list, &count, &exp), 0);
  std::string list_file = sim->root() + "/pages.txt";
  {
    std::ofstream f(list_file);
    for (uint32_t i = 0; i < count; ++i) f << std::hex << list[i].pa << " " << list[i].size << "\n";
  }
  std::string shared = sim->shared_dir();
  const char* argv[] = {QUILL_IMPORT_HELPER, shared.c_str(), list_file.c_str(), "0x5a", "0xa5", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QUILL_IMPORT_HELPER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const uint8_t* b = static_cast<const uint8_t*>(buf.cpu_addr);
  size_t wrong = 0;
  for (uint64_t i = 0; i < kBytes; ++i) wrong += b[i] != 0xA5;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(free_device_memory(exp), 0);
  EXPECT_EQ(put_memory(&buf, 0, -1), 0);
}

// Host 1 with one GPU of its own, in the same shared directory as the test's host 0.
class SecondHostTest : public RingTest {
 protected:
  std::unique_ptr<quillsim::Simulator> far;
  int far_fd = -1;
  quill_alloc_memory_args far_buf{};
  shmem_page list[SHMEM_PAGE_MAX] = {};
  uint32_t count = 0;

  void SetUp() override {
    RingTest::SetUp();
    quillsim::Config c;
    quillsim::GpuDesc g;
    g.gpu_id = 2001;
    g.location = "0000:41:00.0";
    g.vram_bytes = 8ull << 20;
    c.topo.gpus = {g};
    c.topo.host = 1;
    c.shared_dir = sim->shared_dir();
    far = std::make_unique<quillsim::Simulator>(c);
    far_fd = far->open("/dev/quill", O_RDWR);
    // A buffer on host 1, exported there as its server would.
    far_buf.va_addr = 0x100000000000ull;
    far_buf.size = 1 << 20;
    far_buf.gpu_id = 2001;
    ASSERT_EQ(far->ioctl(far_fd, QUILL_IOC_ALLOC_GPU_MEMORY, &far_buf), 0);
    quill_export_shmem_args ex{};
    ex.handle = far_buf.handle;
    ex.gpu_id = 2001;
    ex.list_ptr = reinterpret_cast<uint64_t>(list);
    ex.list_bytes = sizeof list;
    ASSERT_EQ(far->ioctl(far_fd, QUILL_IOC_EXPORT_SHMEM, &ex), 0);
    count = ex.count;
  }
  void TearDown() override {
    RingTest::TearDown();
    if (far_fd >= 0) far->close(far_fd);
    far.reset();
  }

  // Imports `pages` on GPU 0 at a fresh address, copies `mine` there once, releases the import.
  int copy_to(const shmem_page* pages, uint32_t n, device_memory& mine, uint64_t size) {
    quill_import_shmem_args imp{};
    imp.va_addr = get_va(size, XVM_APERTURE);
    imp.gpu_id = qv_device[0].gpu_id;
    imp.count = n;
    imp.list_ptr = reinterpret_cast<uint64_t>(pages);
    int imported = import_shmem(&imp);
    device_memory view{};
    view.gpu_va = imp.va_addr;
    view.size = size;
    ringbuf r;
    int ret = make_ring(&r, 0);
    if (ret == 0) ret = sdma_copy_loop(&r, &mine, &view, size, 1);
    if (r.queue) destroy_ringbuf(&r, 0);
    if (imp.handle) {
      uint32_t id = imp.gpu_id;
      unmap_device_memory(imp.handle, &id, 1);
      free_device_memory(imp.handle);
    }
    return imported ? imported : ret;
  }
};

TEST_F(SecondHostTest, CopyLandsInTheOtherHostsMemory) {
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0].pa >> 48, 1u);
  constexpr uint64_t kBytes = 64 * 1024;
  device_memory mine = {};
  ASSERT_EQ(alloc_device_mem(&mine, 0, kBytes), 0);
  memset(mine.cpu_addr, 0xC3, kBytes);
  ASSERT_EQ(copy_to(list, count, mine, kBytes), 0) << log_text();
  std::vector<uint8_t> there(kBytes);
  ASSERT_TRUE(far->read_physical(list[0].pa, there.data(), kBytes));
  EXPECT_TRUE(sdmakit::filled(there.data(), kBytes, 0xC3));
  EXPECT_EQ(put_memory(&mine, 0, -1), 0);
}

TEST_F(SecondHostTest, CopyToAHostThatDoesNotExistFails) {
  sim->set_timeout_scale(0.001);
  shmem_page nowhere = {(9ull << 48) | (1ull << 40), 64 * 1024};
  device_memory mine = {};
  ASSERT_EQ(alloc_device_mem(&mine, 0, nowhere.size), 0);
  EXPECT_NE(copy_to(&nowhere, 1, mine, nowhere.size), 0);
  EXPECT_NE(sim->requests(QUILL_IOC_IMPORT_SHMEM).back().err, 0);
  EXPECT_EQ(put_memory(&mine, 0, -1), 0);
}

}  // namespace
