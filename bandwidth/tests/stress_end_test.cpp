// The end of a stress run whose copy jobs all fail. The fault plan lets the
// set-up and the jobs' first calls through and fails every runtime call after
// them: a kernel-copy job has then queued launches of its 3 GiB copy (no wait
// reached yet), a DMA-copy job at most its warm-up copy. Every job fails; the
// run names each and ends with status 1 at once, without running what the
// failed jobs had queued: its time and peak memory stay small.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "stress_runner.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char LINKSTORM_BIN[];
extern const char NETSTORM_BIN[];

namespace {

using namespace stress_runner;

// Runtime calls of the programs' set-up on two devices: the device count,
// then per device a link query and a peer query. A kernel-copy job makes about
// 20 calls of set-up, then its 100 launches, before its first wait; a DMA-copy
// job 8 (buffers, stream, the warm-up copy). The system-management library
// counts its own calls: the link scan of mixed_pair makes 9, which both plans
// let through.
constexpr int kSetupCalls = 5;

// Past the set-up, short of every job's first wait, so that what a job has
// queued stays queued. With the kernel-copy plan the two jobs make 100 calls
// between them: at least one has passed its set-up and queued launches.
std::string kernel_jobs_plan() { return "after:" + std::to_string(kSetupCalls + 100); }
std::string dma_jobs_plan() { return "after:" + std::to_string(kSetupCalls + 8); }

TEST(StressEnd, EveryJobFailedEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    stress_runner::Run run;
    Lines failed_jobs;
  };
  // A run that went on with what its jobs had queued would grow by gigabytes
  // (every launch writes 3 GiB of fresh pages) and take minutes.
  constexpr long kCapMb = 1024;
  constexpr int kDeadline = 60;
  auto run = [](const char* program, const char* mode, const char* topology, const std::string& plan) {
    return stress_runner::Run{program, {mode}, Topology(topology), plan, 0, {}, false, kDeadline, kCapMb};
  };
  const std::vector<Case> cases{
      {"linkstorm 0: kernel copies",
       run(LINKSTORM_BIN, "0", "mixed_pair", kernel_jobs_plan()),
       {"kernel copy [GPU#0-> GPU#1]", "kernel copy [GPU#1-> GPU#0]"}},
      {"linkstorm 1: kernel copy and DMA copy",
       run(LINKSTORM_BIN, "1", "mixed_pair", dma_jobs_plan()),
       {"kernel copy [GPU#0-> GPU#1]", "dma copy [GPU#1-> GPU#0]"}},
      {"linkstorm 2: DMA copies",
       run(LINKSTORM_BIN, "2", "mixed_pair", dma_jobs_plan()),
       {"dma copy [GPU#0-> GPU#1]", "dma copy [GPU#1-> GPU#0]"}},
      {"netstorm 0: kernel copies",
       run(NETSTORM_BIN, "0", "eth_pair", kernel_jobs_plan()),
       {"kernel copy [GPU#0-> GPU#1]", "kernel copy [GPU#1-> GPU#0]"}},
      {"netstorm 1: DMA copies",
       run(NETSTORM_BIN, "1", "eth_pair", dma_jobs_plan()),
       {"dma copy [GPU#0-> GPU#1]", "dma copy [GPU#1-> GPU#0]"}},
  };
  std::vector<stress_runner::Run> runs;
  for (const Case& c : cases) runs.push_back(c.run);
  const auto outcomes = StartAll(runs);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& r = outcomes[i];
    SCOPED_TRACE(std::string(c.name) + " (" + c.run.faults + ")");
    EXPECT_FALSE(r.over_memory) << "passed " << kCapMb << " MiB";
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    // Each job is named as it fails, in whatever order they fail.
    Lines want, named;
    for (const auto& job : c.failed_jobs) want.push_back("Stress job failed: " + job + " (result -1)");
    std::istringstream err(ErrBesidesLazyNote(r));
    for (std::string line; std::getline(err, line);) named.push_back(line);
    std::sort(want.begin(), want.end());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, want) << r.err;
    EXPECT_LT(r.peak_rss_kb, kCapMb * 1024);
    // Its jobs fail within the first second (a few under a sanitizer); the end follows at once.
    EXPECT_LT(r.seconds, 20.0);
  }
}

}  // namespace
