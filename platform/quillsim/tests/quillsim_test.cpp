// The simulated driver on its own: configuration, tree, requests, faults, shared memory.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quillsim/quillsim.h"
#include "test_util.h"
#include "testkit/refuse_new.h"

using quillsim::Config;
using quillsim::Simulator;

namespace {

// Writes a file with a comment line, three scalar settings and two gpu lines, checks what
// load_config makes of it and what config_from_env returns with and without QUILLSIM_CONFIG, then
// checks that a non-numeric value, an unknown keyword and a missing file each throw
// std::runtime_error.
TEST(QuillSim, ConfigFile) {
  char path[] = "/tmp/quillsim-cfg-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text =
      "# two cards\ncpu_nodes 2\npage_size 65536\ntimeout_scale 0.5\n"
      "gpu gpu_id=7 location=0000:41:00.0 minor=130 vram_mib=16 direct=3 indirect=3,4 isa=10\n"
      "gpu gpu_id=8 location=0000:42:00.0 minor=131\n";
  // A short write would leave a truncated file, so the test stops here unless every byte was
  // written.
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  Config c = quillsim::load_config(path);
  EXPECT_EQ(c.topo.num_cpu_nodes, 2u);
  EXPECT_EQ(c.topo.page_size, 65536);
  EXPECT_DOUBLE_EQ(c.timeout_scale, 0.5);
  ASSERT_EQ(c.topo.gpus.size(), 2u);
  EXPECT_EQ(c.topo.gpus[0].gpu_id, 7u);
  // vram_mib=16 is stored in bytes: 16 << 20 = 16777216.
  EXPECT_EQ(c.topo.gpus[0].vram_bytes, 16ull << 20);
  // A comma-separated value becomes a list, in the order written.
  EXPECT_EQ(c.topo.gpus[0].indirect_links, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(c.topo.gpus[0].isa_major, 10u);
  setenv("QUILLSIM_CONFIG", path, 1);
  // QUILLSIM_CONFIG names the file just written, so the second gpu line's minor=131 comes back as
  // drm_minor.
  EXPECT_EQ(quillsim::config_from_env().topo.gpus[1].drm_minor, 131u);
  unsetenv("QUILLSIM_CONFIG");
  // With the variable unset, the configuration returned is expected to hold two GPUs as well.
  EXPECT_EQ(quillsim::config_from_env().topo.gpus.size(), 2u);
  // std::ofstream truncates the file, so only this line is parsed, and gpu_id=x is not a number.
  std::ofstream(path) << "gpu gpu_id=x location=a\n";
  EXPECT_THROW(quillsim::load_config(path), std::runtime_error);
  std::ofstream(path) << "colour blue\n";
  EXPECT_THROW(quillsim::load_config(path), std::runtime_error);
  unlink(path);
  // The file is gone by now, so this load fails on the missing file.
  EXPECT_THROW(quillsim::load_config(path), std::runtime_error);
}

// small() gives one CPU node and two GPUs, 3 nodes in all; the expected text of each generated
// file is checked, including node 1's render minor 128 and a direct link from node 1 to node 2.
TEST(QuillSim, GeneratedTree) {
  Simulator s(small());
  std::string r = s.root();
  std::string layout = r + "/sys/devices/virtual/quill/quill/layout";
  EXPECT_EQ(slurp(layout + "/properties"), "num_cpu_nodes 1\nnum_total_nodes 3\nsupport_rc_snoop 1\nplatform_env 0\n");
  EXPECT_EQ(slurp(layout + "/nodes/2/gpu_id"), "1002\n");
  EXPECT_EQ(slurp(layout + "/nodes/1/location"), "0000:09:00.0\n");
  EXPECT_NE(slurp(layout + "/nodes/1/properties").find("drm_render_minor 128\n"), std::string::npos);
  EXPECT_NE(slurp(layout + "/nodes/1/direct_links/0/properties").find("to 2\n"), std::string::npos);
  // Each GPU has 8ull << 20 = 8388608 bytes, which this file reports as 8192, that is 8388608 /
  // 1024.
  EXPECT_EQ(slurp(r + "/sys/bus/pci/devices/0000:0a:00.0/mem_vram_total"), "8192\n");
  EXPECT_EQ(access((r + "/dev/dri/renderD129").c_str(), F_OK), 0);
  EXPECT_EQ(access((r + "/dev/quill").c_str(), F_OK), 0);
  std::string root = r, shared = s.shared_dir();
  EXPECT_EQ(access((shared + "/host0-gpu0.mem").c_str(), F_OK), 0);
  // One line per GPU: index, gpu_id, 8388608 bytes of memory, and a fourth value of 1 << 40 for
  // the first GPU and 2 << 40 for the second.
  EXPECT_EQ(slurp(shared + "/host0.gpus"), "gpu 0 1001 8388608 1099511627776\ngpu 1 1002 8388608 2199023255552\n");
}

TEST(QuillSim, TemporaryDirectoriesAreRemoved) {
  // The paths are copied out inside the scope so they can still be checked after the Simulator is
  // destroyed.
  std::string root, shared;
  {
    Simulator s(small());
    root = s.root();
    shared = s.shared_dir();
  }
  EXPECT_NE(access(root.c_str(), F_OK), 0);
  EXPECT_NE(access(shared.c_str(), F_OK), 0);
}

TEST(QuillSim, UnknownRequestAndDescriptors) {
  Simulator s(small());
  {
    Driver d(s);
    ASSERT_GE(d.fd, 0);
    uint64_t x = 0;
    // A request code the driver does not know fails with ENOTTY.
    EXPECT_EQ(d.ioctl(_IOWR('K', 0x77, uint64_t), &x), -1);
    EXPECT_EQ(errno, ENOTTY);
    int render = s.open("/dev/dri/renderD128", O_RDWR);
    ASSERT_GE(render, 0);
    quill_version_args v{};
    // A quill request sent to a render node fails with ENOTTY as well.
    EXPECT_EQ(s.ioctl(render, QUILL_IOC_GET_VERSION, &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    // Two are open: the Driver's /dev/quill and the render node.
    EXPECT_EQ(s.live_descriptors(), 2u);
    EXPECT_EQ(s.close(render), 0);
    EXPECT_EQ(s.close(render), -1);
  }
  EXPECT_EQ(s.close(0), -1);  // never closes what it did not open
  // Two bad closes: the second close of the render node, and close(0). The Driver's own close at
  // the end of the scope is a good one.
  EXPECT_EQ(s.bad_closes(), 2u);
  EXPECT_EQ(s.live_descriptors(), 0u);
  // small() leaves the page size at 4096; the config-file test set 65536.
  EXPECT_EQ(s.page_size(), 4096);
  EXPECT_EQ(s.is_root(), 0);
}

TEST(QuillSim, NthFailureAndBursts) {
  Simulator s(small());
  s.log_requests(true);
  Driver d(s);
  // With a burst of one EAGAIN, the five calls go: call 1 EAGAIN (not counted), calls 2 and 3
  // succeed as counts 1 and 2, call 4 is count 3 and gets EIO, call 5 succeeds.
  s.fail_request(QUILL_IOC_GET_VERSION, 3, EIO);
  s.burst(0, EAGAIN, 1);
  quill_version_args v{};
  EXPECT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), -1);
  EXPECT_EQ(errno, EAGAIN);  // the burst is not counted as the nth
  EXPECT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), 0);
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), 0);
  EXPECT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), 0);
  auto log = s.requests(QUILL_IOC_GET_VERSION);
  // The log holds all five calls, the burst failure included, so log[3] is the fourth call, the
  // EIO one.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3].err, EIO);
  EXPECT_STREQ(Simulator::request_name(log[0].code), "GET_VERSION");
}

// A simulator nobody asked to keep its request log keeps nothing, however
// long it serves (a server or an endless client would otherwise grow).
TEST(QuillSim, RequestLogIsOffUnlessAskedFor) {
  Simulator s(small());
  Driver d(s);
  quill_version_args v{};
  // The loop runs long enough that a log kept by default would show up, yet reading the log is
  // still refused.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), 0);
  EXPECT_THROW(s.requests(), std::logic_error);
  EXPECT_THROW(s.requests(QUILL_IOC_GET_VERSION), std::logic_error);
}

TEST(QuillSim, RequestLogKeepsWhatIsServedWhileOn) {
  struct Case {
    const char* label;
    bool from_config;   // Config::log_requests
    int before, after;  // requests before and after switching it on
    bool off_at_end;    // switched off again at the end
    int expected;       // entries then (-1: reading throws)
  };
  // Expected entries: 3 + 2 = 5 when logging is on from the start; only the 2 after switching on
  // otherwise; when switched off at the end, reading throws and the kept entries are discarded.
  const Case cases[] = {
      {"on from the start", true, 3, 2, false, 5},
      {"switched on later", false, 3, 2, false, 2},
      {"switched off again", true, 3, 2, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config cfg = small();
    cfg.log_requests = c.from_config;
    Simulator s(cfg);
    Driver d(s);
    quill_version_args v{};
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), 0);
    s.log_requests(true);
    for (int i = 0; i < c.after; ++i) ASSERT_EQ(d.ioctl(QUILL_IOC_GET_VERSION, &v), 0);
    if (c.off_at_end) s.log_requests(false);
    if (c.expected < 0) {
      EXPECT_THROW(s.requests(), std::logic_error);
      s.log_requests(true);
      EXPECT_TRUE(s.requests().empty());  // what was kept went when it was switched off
      continue;
    }
    auto log = s.requests(QUILL_IOC_GET_VERSION);
    ASSERT_EQ(log.size(), static_cast<size_t>(c.expected));
    // Each entry keeps the request's output bytes, here a whole quill_version_args.
    EXPECT_EQ(log.back().out.size(), sizeof(quill_version_args));
    s.clear_requests();
    EXPECT_TRUE(s.requests().empty());
  }
}

// Requests the simulator cannot serve for want of memory fail with ENOMEM,
// never with an exception through the seam, and leave nothing behind: with
// memory back the same requests succeed.
TEST(QuillSim, RequestsWithoutMemoryFailWithEnomem) {
  Simulator s(small());
  Driver d(s);
  quill_alloc_memory_args a{};
  a.va_addr = 0x100000000000ull;
  a.size = 1 << 20;
  a.gpu_id = 1001;
  int alloc, opened, err_alloc, err_open;
  {
    // errno is read inside the scope, right after each call, before the RefuseNew guard goes away.
    testkit::RefuseNew refuse;  // every operator new fails
    alloc = d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a);
    err_alloc = errno;
    opened = s.open("/dev/quill", O_RDWR);
    err_open = errno;
  }
  EXPECT_EQ(alloc, -1);
  EXPECT_EQ(err_alloc, ENOMEM);
  EXPECT_EQ(opened, -1);
  EXPECT_EQ(err_open, ENOMEM);
  // No allocation is left over from the refused request.
  EXPECT_EQ(s.live_allocations(), 0u);
  // The whole budget of memory is still to be had.
  s.memory_budget(1001, 1 << 20);
  ASSERT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), 0);
  EXPECT_EQ(s.live_allocations(), 1u);
  // Freeing the handle leaves no allocation behind when the Simulator is destroyed.
  quill_free_memory_args f{a.handle};
  EXPECT_EQ(d.ioctl(QUILL_IOC_FREE_GPU_MEMORY, &f), 0);
}

// A refusal the engine log has no memory to note is still the request's own
// answer (EINVAL), not ENOMEM: the line is dropped, the log takes the next.
TEST(QuillSim, ARefusalTheLogCannotKeepIsStillAnswered) {
  struct Case {
    const char* name;
    uint64_t pa_of_gpu0;  // 0: an address of no GPU, else the own GPU's base
    uint32_t flags;
    uint64_t remote_base;
    const char* line;
  };
  const Case cases[] = {
      {"address of no GPU", 0, 0, 0, "no memory at physical address"},
      {"remote base not the owner's", 1, IMPORT_FLAGS_HALVO, 0x7000000000ull, "is not the owning GPU's"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Simulator s(small());
    Driver d(s);
    // The page is either at 9ull << 40, which no GPU's address in the generated files reaches, or
    // at GPU 1002's physical base while the import names GPU 1001.
    shmem_page page = {k.pa_of_gpu0 ? s.gpu_physical_base(1002) : (9ull << 40), 4096};
    quill_import_shmem_args im;
    // memset zeroes every byte, padding included, before the fields are set.
    memset(&im, 0, sizeof im);
    im.va_addr = 0x180000000000ull;
    im.gpu_id = 1001;
    im.count = 1;
    im.list_ptr = reinterpret_cast<uint64_t>(&page);
    im.flags = k.flags;
    im.remote_base = k.remote_base;
    int got, err;
    {
      testkit::RefuseNew refuse;  // every operator new fails
      got = d.ioctl(QUILL_IOC_IMPORT_SHMEM, &im);
      err = errno;
    }
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EINVAL);
    // Under RefuseNew the request still answers EINVAL, and its log line is dropped rather than
    // kept.
    EXPECT_TRUE(s.engine_log().empty());
    // With memory back, the same request is refused again and this time leaves exactly one log
    // line carrying the expected text.
    EXPECT_EQ(d.ioctl(QUILL_IOC_IMPORT_SHMEM, &im), -1);
    auto log = s.engine_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(k.line), std::string::npos) << log[0];
  }
}

TEST(QuillSim, BudgetAndBadRecords) {
  Simulator s(small());
  Driver d(s);
  // The budget is 1 MiB, so the 2 MiB request fails with ENOMEM before the unknown gpu_id 9 is
  // tried.
  s.memory_budget(1001, 1 << 20);
  quill_alloc_memory_args a{};
  a.va_addr = 0x100000000000ull;
  a.size = 2 << 20;
  a.gpu_id = 1001;
  EXPECT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), -1);
  EXPECT_EQ(errno, ENOMEM);
  a.size = 1 << 20;
  a.gpu_id = 9;
  EXPECT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), -1);
  EXPECT_EQ(errno, EINVAL);
  a.gpu_id = 1001;
  ASSERT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), 0);
  quill_free_memory_args f{a.handle};
  EXPECT_EQ(d.ioctl(QUILL_IOC_FREE_GPU_MEMORY, &f), 0);
  // Freeing the same handle a second time fails.
  EXPECT_EQ(d.ioctl(QUILL_IOC_FREE_GPU_MEMORY, &f), -1);
  quill_import_shmem_args im{};
  // 0x12345000 lies in no GPU's memory, so the import is refused with EINVAL.
  shmem_page bogus{0x12345000, 4096};
  im.gpu_id = 1001;
  im.count = 1;
  im.list_ptr = reinterpret_cast<uint64_t>(&bogus);
  EXPECT_EQ(d.ioctl(QUILL_IOC_IMPORT_SHMEM, &im), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(QuillSim, TwoProcessesShareThePageMap) {
  Config c = small();
  Simulator a(c);
  // Sharing a's directory gives b the same memory files, so both instances draw pages from one
  // pool.
  c.shared_dir = a.shared_dir();
  Simulator b(c);  // a second driver instance on the same memory, as another process has
  Driver da(a), db(b);
  quill_alloc_memory_args x{}, y{};
  x.size = y.size = 4 << 20;
  x.gpu_id = y.gpu_id = 1002;
  x.va_addr = y.va_addr = 0x100000000000ull;
  ASSERT_EQ(da.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &x), 0);
  ASSERT_EQ(db.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &y), 0);
  shmem_page lx[4], ly[4];
  quill_export_shmem_args ex{}, ey{};
  ex.handle = x.handle;
  ex.gpu_id = 1002;
  ex.list_ptr = reinterpret_cast<uint64_t>(lx);
  ex.list_bytes = sizeof lx;
  // The copy keeps gpu_id and list_bytes; only the handle and the list buffer are changed.
  ey = ex;
  ey.handle = y.handle;
  ey.list_ptr = reinterpret_cast<uint64_t>(ly);
  ASSERT_EQ(da.ioctl(QUILL_IOC_EXPORT_SHMEM, &ex), 0);
  ASSERT_EQ(db.ioctl(QUILL_IOC_EXPORT_SHMEM, &ey), 0);
  // Each 4 MiB allocation is exported as a single page entry, although the list has room for four.
  ASSERT_EQ(ex.count, 1u);
  ASSERT_EQ(ey.count, 1u);
  // The two ranges must not overlap: one ends at or before the start of the other.
  EXPECT_TRUE(lx[0].pa + lx[0].size <= ly[0].pa || ly[0].pa + ly[0].size <= lx[0].pa);
  // Bytes written through one instance's mapping are read through the other's physical view.
  int render = a.open("/dev/dri/renderD129", O_RDWR);
  void* m = a.mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, render, static_cast<off_t>(x.mmap_offset));
  ASSERT_NE(m, MAP_FAILED);
  // Six bytes are copied so the terminating zero travels too, and buf can be compared as a C
  // string.
  memcpy(m, "quill", 6);
  char buf[6] = {};
  EXPECT_TRUE(b.read_physical(lx[0].pa, buf, 6));
  EXPECT_STREQ(buf, "quill");
  EXPECT_EQ(a.munmap(m, 4096), 0);
  // Unmapping the same range a second time fails and is counted as one bad unmap.
  EXPECT_EQ(a.munmap(m, 4096), -1);
  EXPECT_EQ(a.bad_unmaps(), 1u);
  a.close(render);
}

}  // namespace
