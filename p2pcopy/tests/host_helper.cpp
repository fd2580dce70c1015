// A second simulated host as its own process, for the two-host test: binds the
// layer to the simulator of QUILLSIM_CONFIG (another host number and topology
// than the test's, the same shared directory), allocates a buffer on its first
// GPU, prints the buffer's page list ("pa size" lines, then "end"), waits until
// its standard input closes, and exits 0 when the buffer then holds
// EXPECTED_BYTE throughout.
//
//   QUILLSIM_CONFIG=host.conf sdmap2p_host_helper SIZE EXPECTED_BYTE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>

#include "common.h"
#include "int-event.h"
#include "memory.h"
#include "rings.h"
#include "sim_host.h"

static int fail(const char* what) {
  fprintf(stderr, "host helper: %s\n", what);
  return 1;
}

static int serve(uint64_t size, uint8_t expected) {
  auto host = simhost::SimHost::from_env();
  log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (test_init() != 0) return fail("test_init");
  device_memory buf = {};
  if (alloc_device_mem(&buf, 0, size) != 0) return fail("alloc");
  shmem_page list[SHMEM_PAGE_MAX] = {};
  uint32_t count = 0;
  uint64_t exported = 0;
  if (get_memory_pas(qv_device[0].gpu_id, buf.handle, list, sizeof list, &count, &exported) != 0) return fail("export");
  for (uint32_t i = 0; i < count; ++i)
    printf("%llx %llx\n", (unsigned long long)list[i].pa, (unsigned long long)list[i].size);
  printf("end\n");
  fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  int rc = simhost::filled(buf.cpu_addr, size, expected) ? 0 : fail("the buffer does not hold the copied bytes");
  free_device_memory(exported);
  put_memory(&buf, 0, -1);
  event_page_exit();
  test_exit();
  close(log_fd);
  return rc;
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: SIZE EXPECTED_BYTE");
  try {
    return serve(strtoull(argv[1], nullptr, 0), static_cast<uint8_t>(strtoul(argv[2], nullptr, 0)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
