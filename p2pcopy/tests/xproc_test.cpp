// Export in one process, import in a second: both see the same bytes.
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "ring_helpers.h"
#include "xproc.h"

extern char **environ;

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
  const char *argv[] = {QUILL_IMPORT_HELPER, shared.c_str(), list_file.c_str(), "0x5a", "0xa5", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QUILL_IMPORT_HELPER, nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const uint8_t *b = static_cast<const uint8_t *>(buf.cpu_addr);
  size_t wrong = 0;
  for (uint64_t i = 0; i < kBytes; ++i) wrong += b[i] != 0xA5;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(free_device_memory(exp), 0);
  EXPECT_EQ(put_memory(&buf, 0, -1), 0);
}

}  // namespace
