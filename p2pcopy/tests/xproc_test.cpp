// Export in one process, import in a second: both see the same bytes. And a
// second simulated host with another topology: a copy into its memory lands
// there, and an address of a host that does not exist fails the copy.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ring_helpers.h"
#include "testkit/process.h"
#include "xproc.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char QUILL_HOST_HELPER[];
extern const char QUILL_IMPORT_HELPER[];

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
  testkit::Child helper({QUILL_IMPORT_HELPER, shared, list_file, "0x5a", "0xa5"}, testkit::environment_with({}));
  ASSERT_TRUE(helper.running());
  int status = helper.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const uint8_t* b = static_cast<const uint8_t*>(buf.cpu_addr);
  size_t wrong = 0;
  for (uint64_t i = 0; i < kBytes; ++i) wrong += b[i] != 0xA5;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(free_device_memory(exp), 0);
  EXPECT_EQ(put_memory(&buf, 0, -1), 0);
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
  EXPECT_TRUE(simhost::filled(there.data(), kBytes, 0xC3));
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

// The second host as a process of its own, configured by a file as a server
// host is: another host number and topology, the test's shared directory.
TEST_F(CrossProcessTest, CopyIntoAHostProcessWithAnotherTopology) {
  constexpr uint64_t kBytes = 256 * 1024;
  const std::string conf = sim->root() + "/host2.conf";
  std::ofstream(conf) << "host 2\nshared_dir " << sim->shared_dir() << "\ntimeout_scale 0.05\n"
                      << "gpu gpu_id=3001 location=0000:41:00.0 minor=128 vram_mib=16\n";
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  testkit::Child::Options io;
  io.in = to_child[0];
  io.out = from_child[1];
  testkit::Child helper({QUILL_HOST_HELPER, "0x40000", "0x3c"}, testkit::environment_with({"QUILLSIM_CONFIG=" + conf}),
                        io);
  close(to_child[0]);
  close(from_child[1]);
  ASSERT_TRUE(helper.running());
  // The helper's page list, read with a bounded wait.
  std::string text;
  while (text.find("end\n") == std::string::npos) {
    pollfd p = {from_child[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[512];
    ssize_t n = read(from_child[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(from_child[0]);
  std::vector<shmem_page> list;
  std::istringstream ls(text);
  unsigned long long pa = 0, size = 0;
  while (ls >> std::hex >> pa >> size) list.push_back(shmem_page{pa, size});
  int copied = -1;
  if (!list.empty()) {
    EXPECT_EQ(list[0].pa >> 48, 2u);  // host 2's memory
    device_memory mine = {};
    ASSERT_EQ(alloc_device_mem(&mine, 0, kBytes), 0);
    memset(mine.cpu_addr, 0x3C, kBytes);
    copied = copy_to(list.data(), static_cast<uint32_t>(list.size()), mine, kBytes);
    EXPECT_EQ(put_memory(&mine, 0, -1), 0);
  }
  close(to_child[1]);  // the helper now checks its buffer and ends
  int status = helper.wait();
  ASSERT_FALSE(list.empty()) << text;
  EXPECT_EQ(copied, 0) << log_text();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
