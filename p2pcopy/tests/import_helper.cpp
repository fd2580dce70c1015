// Second process of the cross-process test: imports pages another process
// exported, copies them to a buffer of its own with the SDMA engine, checks
// them, and writes a new byte back through the imported view.
//
//   sdmap2p_import_helper SHARED_DIR LIST_FILE EXPECTED_BYTE NEW_BYTE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "common.h"
#include "int-event.h"
#include "memory.h"
#include "ringbuf.h"
#include "rings.h"
#include "sdma.h"
#include "sim_host.h"
#include "xproc.h"

static int fail(const char* what) {
  fprintf(stderr, "import helper: %s\n", what);
  return 1;
}

// Creates a ring on node, runs one pass (count 1) of sdma_copy_loop over size bytes from src to
// dst, and destroys the ring whatever the copy returned; it returns -1 only when the ring cannot
// be made, otherwise the copy's own result.
static int copy_once(int node, device_memory* src, device_memory* dst, uint64_t size) {
  ringbuf r;
  if (simhost::make_ring(&r, node) != 0) return -1;
  int ret = sdma_copy_loop(&r, src, dst, size, 1);
  destroy_ringbuf(&r, node);
  return ret;
}

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: SHARED_DIR LIST_FILE EXPECTED_BYTE NEW_BYTE");
  quillsim::Config cfg;
  cfg.topo = quillsim::two_gpus(sdmatest::kXprocVram);
  cfg.shared_dir = argv[1];
  cfg.timeout_scale = 0.1;
  uint8_t expected = static_cast<uint8_t>(strtoul(argv[3], nullptr, 0));
  uint8_t fresh = static_cast<uint8_t>(strtoul(argv[4], nullptr, 0));
  FILE* lf = fopen(argv[2], "r");
  if (!lf) return fail("cannot read the page list");
  std::vector<shmem_page> list;
  unsigned long long pa, sz;
  while (fscanf(lf, "%llx %llx", &pa, &sz) == 2) list.push_back(shmem_page{pa, sz});
  fclose(lf);
  // An empty list or one longer than SHMEM_PAGE_MAX is refused before any simulator is bound.
  if (list.empty() || list.size() > SHMEM_PAGE_MAX) return fail("bad page list");
  uint64_t size = 0;
  // The imported span is the sum of the page sizes, so the local buffer and the reserved address
  // range cover every listed page.
  for (auto& p : list) size += p.size;

  int rc = 0;
  {
    simhost::SimHost host(cfg);
    log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (test_init() != 0) return fail("test_init");
    const int node = 1;  // the other GPU than the exporter's
    device_memory mine = {};
    if (alloc_device_mem(&mine, node, size) != 0) return fail("alloc");
    quill_import_shmem_args imp = {};
    // The range is reserved on this process's own allocator; import_shmem maps the listed pages
    // there for gpu_id.
    imp.va_addr = get_va(size, XVM_APERTURE);
    imp.gpu_id = qv_device[node].gpu_id;
    imp.count = static_cast<uint32_t>(list.size());
    imp.list_ptr = reinterpret_cast<uint64_t>(list.data());
    if (import_shmem(&imp) != 0) return fail("import");
    device_memory view = {};
    view.gpu_va = imp.va_addr;
    view.size = size;
    // Zeroing first means the check below sees only what the copy wrote, unless the expected byte
    // is itself 0.
    memset(mine.cpu_addr, 0, size);
    if (copy_once(node, &view, &mine, size) != 0) rc = fail("copy from the imported pages");
    if (rc == 0 && !simhost::filled(mine.cpu_addr, size, expected)) rc = fail("imported bytes differ");
    // The local buffer now carries the new byte; the reverse copy, run only if everything before
    // it passed, writes it into the imported pages.
    memset(mine.cpu_addr, fresh, size);
    if (rc == 0 && copy_once(node, &mine, &view, size) != 0) rc = fail("copy to the imported pages");
    uint32_t id = imp.gpu_id;
    // The imported handle is unmapped from this GPU and freed before the local buffer is put back
    // and the layer shut down.
    unmap_device_memory(imp.handle, &id, 1);
    free_device_memory(imp.handle);
    put_memory(&mine, node, -1);
    event_page_exit();
    test_exit();
    qv_platform_bind(nullptr);
    close(log_fd);
  }
  return rc;
}
