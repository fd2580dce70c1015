// The configuration file: the fault keys a server process needs, and the
// limits that keep a bad file from writing outside the root or filling memory.
#include <errno.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"

namespace {

constexpr const char* kGpus =
    "gpu gpu_id=1001 location=0000:09:00.0 minor=128 vram_mib=8\n"
    "gpu gpu_id=1002 location=0000:0a:00.0 minor=129 vram_mib=8 remote_base=0x7000000000\n";

TEST(QuillSimConfig, FaultKeysConfigureTheSimulatorFromTheStart) {
  // "fail any 9 5" parses "any" as code 0 and the bare number 5 as an errno, which is EIO on
  // Linux.
  ConfigFile f(std::string("host 3\nbudget 1002 1M\nfail ALLOC_GPU_MEMORY 2 ENOMEM\nfail any 9 5\n"
                           "corrupt 1001\nstall 1002\nqueue_timeouts 1\n") +
               kGpus);
  Config c = quillsim::load_config(f.path);
  EXPECT_EQ(c.topo.host, 3u);
  // The 1M suffix means 1 MiB, 1 << 20 bytes.
  EXPECT_EQ(c.budgets.at(1002), 1ull << 20);
  ASSERT_EQ(c.request_faults.size(), 2u);
  EXPECT_EQ(c.request_faults[0].code, QUILL_IOC_ALLOC_GPU_MEMORY);
  EXPECT_EQ(c.request_faults[0].nth, 2u);
  EXPECT_EQ(c.request_faults[0].err, ENOMEM);
  EXPECT_EQ(c.request_faults[1].code, 0ul);
  EXPECT_EQ(c.request_faults[1].err, EIO);
  EXPECT_EQ(c.corrupt_gpus, std::set<uint32_t>{1001});
  EXPECT_EQ(c.stalled_gpus, std::set<uint32_t>{1002});
  EXPECT_TRUE(c.queue_timeouts);
  EXPECT_EQ(c.topo.gpus[1].remote_base, 0x7000000000ull);

  Simulator s(c);
  Driver d(s);
  auto a = zeroed<quill_alloc_memory_args>();
  a.va_addr = 0x100000000000ull;
  a.gpu_id = 1002;
  // The first allocation request asks for 2 MiB on GPU 1002 against its 1 MiB budget. The budget
  // refuses it with ENOMEM.
  a.size = 2 << 20;  // above the budget
  EXPECT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), -1);
  EXPECT_EQ(errno, ENOMEM);
  // This is the second allocation request, so the configured fault (code ALLOC_GPU_MEMORY, nth 2,
  // ENOMEM) fires. The third request goes through.
  a.gpu_id = 1001;  // the second allocation request fails as configured
  EXPECT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), -1);
  EXPECT_EQ(errno, ENOMEM);
  ASSERT_EQ(d.ioctl(QUILL_IOC_ALLOC_GPU_MEMORY, &a), 0);
  // The mmap offset carries the handle above bit 21: handle 1 gives offset 0x200000.
  EXPECT_EQ(a.mmap_offset >> 21, a.handle);
  auto q = zeroed<quill_create_queue_args>();
  q.gpu_id = 1001;
  q.queue_type = 4;  // a ccx queue needs no ring: only the time-out stops it
  // The failure is ETIMEDOUT because the file set queue_timeouts 1.
  EXPECT_EQ(d.ioctl(QUILL_IOC_CREATE_QUEUE, &q), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Host 3's addresses carry its number.
  EXPECT_EQ(s.gpu_physical_base(1001), (3ull << 48) | (1ull << 40));
}

// Each bad line must make load_config throw std::runtime_error. The message must carry the case's
// phrase and, where the fault shows on the line itself, the file position ":3:".
TEST(QuillSimConfig, BadSettingsAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    std::string line;
    const char* says;
  };
  const Case cases[] = {
      {"cpu_nodes beyond the node table", "cpu_nodes 4294967295", "above"},
      {"cpu_nodes that leave no room for the GPUs", "cpu_nodes 255", "nodes"},
      {"negative cpu_nodes", "cpu_nodes -1", "not a number"},
      {"absolute location", "gpu gpu_id=5 location=/tmp/x", "location"},
      {"location climbing out of the root", "gpu gpu_id=5 location=../../x", "location"},
      {"location with a slash inside", "gpu gpu_id=5 location=0000:09/00.0", "location"},
      {"negative time-out scale", "timeout_scale -1", "timeout_scale"},
      {"zero time-out scale", "timeout_scale 0", "timeout_scale"},
      {"nan time-out scale", "timeout_scale nan", "timeout_scale"},
      {"infinite time-out scale", "timeout_scale inf", "timeout_scale"},
      {"huge time-out scale", "timeout_scale 1e300", "timeout_scale"},
      {"scale with trailing text", "timeout_scale 0.5s", "timeout_scale"},
      {"host beyond 255", "host 256", "above"},
      {"engines beyond the limit", "gpu gpu_id=5 location=0000:0b:00.0 engines=100000", "above"},
      {"memory beyond 1 TiB", "gpu gpu_id=5 location=0000:0b:00.0 vram_mib=2000000", "above"},
      {"number with trailing text", "gpu gpu_id=5x location=0000:0b:00.0", "not a number"},
      {"unknown request", "fail FROBNICATE 1 EIO", "unknown request"},
      {"fault on the 0th request", "fail any 0 EIO", "from 1"},
      {"errno 0", "fail any 1 0", "errno 0"},
      {"budget of a GPU that is not there", "budget 77 1M", "unknown gpu"},
      {"stall without a GPU", "stall", "takes 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConfigFile f(std::string(kGpus) + k.line + "\n");
    try {
      quillsim::load_config(f.path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(k.says), std::string::npos) << what;
      // rfind with position 0 is a prefix test: every budget case is caught only once the whole
      // file has been read, as is cpu_nodes 255.
      bool whole_file = k.line.rfind("budget", 0) == 0 || k.line == "cpu_nodes 255";  // known only at the end
      if (!whole_file) {
        EXPECT_NE(what.find(":3:"), std::string::npos) << what;
      }
    }
  }
}

TEST(QuillSimConfig, TwoGpusSharingAnIdentityAreRefusedWithTheSecondLine) {
  // Render nodes, sysfs directories and requests find a GPU by its minor,
  // its location or its id: two GPUs cannot share one.
  struct Case {
    const char* name;
    const char* second;
    const char* says;
  };
  const Case cases[] = {
      {"same render minor", "gpu gpu_id=1002 location=0000:0a:00.0 minor=128 vram_mib=8", "minor 128"},
      {"same gpu id", "gpu gpu_id=1001 location=0000:0a:00.0 minor=129 vram_mib=8", "gpu_id 1001"},
      {"same location", "gpu gpu_id=1002 location=0000:09:00.0 minor=129 vram_mib=8", "location 0000:09:00.0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConfigFile f(std::string("host 1\ngpu gpu_id=1001 location=0000:09:00.0 minor=128 vram_mib=8\n") + k.second + "\n");
    try {
      quillsim::load_config(f.path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(f.path + ":3: "), std::string::npos) << what;
      EXPECT_NE(what.find(k.says), std::string::npos) << what;
      EXPECT_NE(what.find("1001"), std::string::npos) << what;  // the GPU that holds it already
    }
  }
}

// A Config built in code skips load_config, so the Simulator constructor must refuse the same bad
// values with std::runtime_error. set_timeout_scale, by contrast, refuses a bad value with
// std::invalid_argument.
TEST(QuillSimConfig, TheSameLimitsHoldForAConfigurationBuiltInCode) {
  struct Case {
    const char* name;
    void (*spoil)(Config&);
  };
  const Case cases[] = {
      {"location with a path", [](Config& c) { c.topo.gpus[0].location = "../../etc"; }},
      {"nan time-out scale", [](Config& c) { c.timeout_scale = std::nan(""); }},
      {"negative time-out scale", [](Config& c) { c.timeout_scale = -1; }},
      {"too many CPU nodes", [](Config& c) { c.topo.num_cpu_nodes = 4294967295u; }},
      {"host beyond 255", [](Config& c) { c.topo.host = 300; }},
      {"two GPUs on one render minor", [](Config& c) { c.topo.gpus[1].drm_minor = c.topo.gpus[0].drm_minor; }},
      {"two GPUs with one id", [](Config& c) { c.topo.gpus[1].gpu_id = c.topo.gpus[0].gpu_id; }},
      {"two GPUs at one location", [](Config& c) { c.topo.gpus[1].location = c.topo.gpus[0].location; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = small();
    // Several spoilers touch gpus[1], so small() must supply at least two GPUs.
    k.spoil(c);
    EXPECT_THROW(Simulator s(c), std::runtime_error);
  }
  Simulator s(small());
  // Zero, negative, huge, infinite and NaN scales are all refused, while 0.001 lies inside the
  // allowed range.
  for (double bad : {0.0, -1.0, 1e300, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_THROW(s.set_timeout_scale(bad), std::invalid_argument) << bad;
  EXPECT_NO_THROW(s.set_timeout_scale(0.001));
}

}  // namespace
