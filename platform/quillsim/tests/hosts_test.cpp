// Hosts: the host number in physical addresses, other hosts' memory through
// the shared directory, the switch-mode base check, allocations that cannot be
// backed, and what processes that ended leave behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <memory>
#include <optional>

#include "test_util.h"
#include "testkit/capture.h"
#include "testkit/refuse_new.h"
#include "testkit/wait.h"

namespace {

// One buffer on a GPU of `s`, exported: its page list.
struct Exported {
  quill_alloc_memory_args alloc = zeroed<quill_alloc_memory_args>();
  shmem_page list[SHMEM_PAGE_MAX] = {};
  uint32_t count = 0;
};

Exported export_buffer(Driver& d, uint32_t gpu_id, uint64_t bytes) {
  Exported e;
  e.alloc.va_addr = 0x100000000000ull;
  e.alloc.size = bytes;
  e.alloc.gpu_id = gpu_id;
  EXPECT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &e.alloc), 0);
  auto ex = zeroed<quill_export_shmem_args>();
  ex.handle = e.alloc.handle;
  ex.gpu_id = gpu_id;
  ex.list_ptr = reinterpret_cast<uint64_t>(e.list);
  ex.list_bytes = sizeof e.list;
  EXPECT_EQ(d.ioctl(QUILL_IOC_EXPORT_SHMEM, &ex), 0);
  e.count = ex.count;
  return e;
}

int import_list(Driver& d, uint32_t gpu_id, const shmem_page* list, uint32_t count, uint32_t flags = 0,
                uint64_t base = 0) {
  auto im = zeroed<quill_import_shmem_args>();
  im.va_addr = 0x180000000000ull;
  im.gpu_id = gpu_id;
  im.count = count;
  im.list_ptr = reinterpret_cast<uint64_t>(list);
  im.flags = flags;
  im.remote_base = base;
  return d.ioctl(QUILL_IOC_IMPORT_SHMEM, &im) == 0 ? 0 : errno;
}

// A host of its own: one GPU, another gpu_id, size and location than small()'s.
Config far_host(const std::string& shared) {
  Config c;
  quillsim::GpuDesc g;
  g.gpu_id = 2001;
  g.location = "0000:41:00.0";
  g.vram_bytes = 4ull << 20;
  c.topo.gpus = {g};
  c.topo.host = 1;
  c.shared_dir = shared;
  return c;
}

TEST(QuillSimHosts, AnotherHostsAddressReachesThatHostsMemory) {
  quillsim::SharedDir dir;
  Config near = small();
  near.shared_dir = dir.path();
  Simulator a(near), b(far_host(dir.path()));
  Driver da(a), db(b);
  Exported e = export_buffer(db, 2001, 1 << 20);
  ASSERT_EQ(e.count, 1u);
  EXPECT_EQ(e.list[0].pa >> 48, 1u);                           // host 1
  EXPECT_EQ(e.list[0].pa & ((1ull << 48) - 1), (1ull << 40));  // its first GPU, first page
  int render = b.open("/dev/dri/renderD128", O_RDWR);
  void* m = b.mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, render, static_cast<off_t>(e.alloc.mmap_offset));
  ASSERT_NE(m, MAP_FAILED);
  memcpy(m, "far", 4);
  // Host 0 reads host 1's bytes, not its own GPU's at the same offset.
  char buf[4] = {};
  ASSERT_TRUE(a.read_physical(e.list[0].pa, buf, 4));
  EXPECT_STREQ(buf, "far");
  EXPECT_EQ(import_list(da, 1001, e.list, e.count), 0);
  // An address of a host that does not exist is refused.
  shmem_page nowhere = {(7ull << 48) | (1ull << 40), 4096};
  EXPECT_EQ(import_list(da, 1001, &nowhere, 1), EINVAL);
  EXPECT_FALSE(a.read_physical(nowhere.pa, buf, 4));
  auto log = a.engine_log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("host 7"), std::string::npos) << log.back();
  // Nor is a GPU the other host does not have.
  shmem_page no_gpu = {(1ull << 48) | (2ull << 40), 4096};
  EXPECT_EQ(import_list(da, 1001, &no_gpu, 1), EINVAL);
  b.munmap(m, 4096);
  b.close(render);
}

TEST(QuillSimHosts, SwitchModeImportNamesThePeersBase) {
  struct Case {
    const char* name;
    uint64_t configured;  // the peer GPU's remote_base setting (0: its physical base)
    uint64_t named;       // what the import names (~0: the physical base)
    int want;
  };
  const Case cases[] = {
      {"physical base by default", 0, ~0ull, 0},
      {"no base at all", 0, 0, EINVAL},
      {"another base", 0, 0x7000000000ull, EINVAL},
      {"configured base", 0x7000000000ull, 0x7000000000ull, 0},
      {"physical base when another is configured", 0x7000000000ull, ~0ull, EINVAL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = small();
    c.topo.gpus[1].remote_base = k.configured;
    Simulator s(c);
    Driver d(s);
    Exported e = export_buffer(d, 1002, 64 << 10);
    uint64_t named = k.named == ~0ull ? s.gpu_physical_base(1002) : k.named;
    EXPECT_EQ(import_list(d, 1001, e.list, e.count, IMPORT_FLAGS_HALVO, named), k.want);
  }
}

TEST(QuillSimHosts, AnAllocationThatCannotBeBackedFailsAndGivesItsPagesBack) {
  Simulator s(small());
  Driver d(s);
  s.fail_populate(1);
  auto a = zeroed<quill_alloc_memory_args>();
  a.va_addr = 0x100000000000ull;
  a.size = 8 << 20;  // the whole GPU
  a.gpu_id = 1001;
  EXPECT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(s.live_allocations(), 0u);
  EXPECT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), 0);  // every page is free again
}

// Runs `child` in a forked process that kills itself at its end (with its
// simulator alive), as ctest's time-out or Ctrl-C would; no simulator of this
// process is alive across the fork.
template <class F>
void in_killed_child(F child) {
  const pid_t parent = getpid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // It ends with the test, should the test end first.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    child();
    _exit(1);  // not reached: the child kills itself
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(QuillSimHosts, PagesOfAKilledProcessAreReclaimed) {
  quillsim::SharedDir dir;
  Config c = small();
  c.shared_dir = dir.path();
  auto fill_gpu = [](Driver& d) {
    auto a = zeroed<quill_alloc_memory_args>();
    a.va_addr = 0x100000000000ull;
    a.size = 8 << 20;
    a.gpu_id = 1001;
    return d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a) == 0 ? 0 : errno;
  };
  in_killed_child([&] {
    Simulator s(c);
    Driver d(s);
    if (fill_gpu(d) != 0) _exit(2);
    raise(SIGKILL);
  });
  Simulator live(c);
  Driver d(live);
  EXPECT_EQ(fill_gpu(d), 0);  // the killed process's pages are free again
  Simulator second(c);
  Driver d2(second);
  EXPECT_EQ(fill_gpu(d2), ENOMEM);  // a live process keeps its pages
}

TEST(QuillSimHosts, DirectoriesOfAKilledProcessAreReclaimed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  in_killed_child([&] {
    Simulator s(small());
    std::string dirs = s.root() + "\n" + s.shared_dir() + "\n";
    (void)!write(fds[1], dirs.data(), dirs.size());
    raise(SIGKILL);
  });
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::istringstream ls(text);
  std::string root, shared;
  ASSERT_TRUE(ls >> root >> shared) << text;
  // Left behind by the kill; the next simulator to start (here: this call,
  // unless a simulator of a test running beside this one came first) removes them.
  quillsim::reclaim_stale_dirs();
  // A simulator of another test may be removing them at this moment: give it a while.
  testkit::poll_until(
      [&] {
        if (access(root.c_str(), F_OK) != 0 && access(shared.c_str(), F_OK) != 0) return true;
        quillsim::reclaim_stale_dirs();
        return false;
      },
      std::chrono::seconds(5));
  EXPECT_NE(access(root.c_str(), F_OK), 0);
  EXPECT_NE(access(shared.c_str(), F_OK), 0);
  Simulator live(small());
  quillsim::reclaim_stale_dirs();
  EXPECT_EQ(access(live.root().c_str(), F_OK), 0);  // a live owner's directories stay
  EXPECT_EQ(access(live.shared_dir().c_str(), F_OK), 0);
}

// What a tear-down or a reclaim may run short of.
enum class Shortage { kMemory, kDescriptors };

// While alive: every operator new fails (kMemory), or no file descriptor can
// be opened (kDescriptors: the limit at the three standard streams).
class Short {
 public:
  explicit Short(Shortage what) {
    if (what == Shortage::kMemory) {
      refuse_.emplace();
      return;
    }
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit none = saved_;
    none.rlim_cur = 3;
    limited_ = setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~Short() {
    if (limited_) setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  std::optional<testkit::RefuseNew> refuse_;
  struct rlimit saved_ {};
  bool limited_ = false;
};

// A tear-down throws nothing, whatever it runs short of (a destructor that
// threw would end the process). Without memory it still removes its
// directories (the walk needs no operator new); one that cannot remove them
// leaves them, says so on standard error, and the next simulator's reclaim
// removes them.
TEST(QuillSimHosts, ATearDownThatRunsShortThrowsNothingAndLeavesNothingForGood) {
  std::unique_ptr<Simulator> sim;
  std::optional<quillsim::SharedDir> shared;
  auto make_sim = [&] {
    sim = std::make_unique<Simulator>(small());
    return std::vector<std::string>{sim->root(), sim->shared_dir()};
  };
  auto make_shared = [&] {
    shared.emplace();
    return std::vector<std::string>{shared->path()};
  };
  struct Case {
    const char* name;
    bool simulator;  // else a shared directory
    Shortage shortage;
    bool left;  // the directories outlive the tear-down
  };
  const Case cases[] = {
      {"simulator without memory", true, Shortage::kMemory, false},
      {"simulator without descriptors", true, Shortage::kDescriptors, true},
      {"shared directory without memory", false, Shortage::kMemory, false},
      {"shared directory without descriptors", false, Shortage::kDescriptors, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> dirs = k.simulator ? make_sim() : make_shared();
    testkit::Capture capture(testkit::Stream::err);
    {
      Short short_of(k.shortage);
      if (k.simulator)
        sim.reset();
      else
        shared.reset();
    }
    std::string said = capture.text();
    for (const std::string& dir : dirs) {
      // What the tear-down left, the reclaim of a simulator of a test running
      // beside this one may have removed already: its line says it was left.
      if (!k.left) {
        EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir;
      }
      EXPECT_EQ(said.find("could not remove " + dir) != std::string::npos, k.left) << said;
    }
    // The next reclaim (this one, or that of a simulator of a test running
    // beside this one) removes what was left: the owner has let go.
    auto left = [&] {
      for (const std::string& dir : dirs)
        if (access(dir.c_str(), F_OK) == 0) return true;
      return false;
    };
    quillsim::reclaim_stale_dirs();
    testkit::poll_until(
        [&] {
          if (!left()) return true;
          quillsim::reclaim_stale_dirs();
          return false;
        },
        std::chrono::seconds(5));
    EXPECT_FALSE(left());
  }
}

// The start-up scan for stale directories that runs short stops without a
// word (what it leaves waits for the next scan), and a simulator starts once
// the shortage has passed.
TEST(QuillSimHosts, AReclaimThatRunsShortThrowsNothing) {
  for (Shortage shortage : {Shortage::kMemory, Shortage::kDescriptors}) {
    SCOPED_TRACE(shortage == Shortage::kMemory ? "without memory" : "without descriptors");
    {
      Short short_of(shortage);
      quillsim::reclaim_stale_dirs();
    }
    Simulator s(small());
    EXPECT_EQ(access(s.root().c_str(), F_OK), 0);
  }
}

}  // namespace
