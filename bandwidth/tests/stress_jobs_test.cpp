// The copy jobs of the stress programs: a job that fails is named as it
// fails, whatever runs before it in the join order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "stress_common.h"
#include "testkit/wait.h"

namespace {

// What has reached the report so far.
std::string reported(std::FILE* report) {
  std::string text(1 << 12, '\0');
  const ssize_t n = pread(fileno(report), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

TEST(StressJobs, AJobIsNamedWhenItFails) {
  struct Job {
    const char* label;
    float result;
    const char* runs_until_named;  // the job keeps running until this one is named ("": ends at once)
  };
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    std::string report;  // in the order the jobs fail
  };
  const std::vector<Case> cases{
      {"a later job fails while an earlier one runs",
       {{"dma copy [GPU#0-> GPU#1]", 0, "dma copy [GPU#1-> GPU#0]"}, {"dma copy [GPU#1-> GPU#0]", -1, ""}},
       "Stress job failed: dma copy [GPU#1-> GPU#0] (result -1)\n"},
      {"the earlier job fails after the later one",
       {{"kernel copy [GPU#0-> GPU#1]", -2, "kernel copy [GPU#1-> GPU#0]"}, {"kernel copy [GPU#1-> GPU#0]", -1, ""}},
       "Stress job failed: kernel copy [GPU#1-> GPU#0] (result -1)\n"
       "Stress job failed: kernel copy [GPU#0-> GPU#1] (result -2)\n"},
      {"no job fails", {{"kernel copy [GPU#0->]", 0, ""}, {"kernel copy [GPU#1->]", 0, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    stress::StartGate gate;
    stress::Jobs jobs(gate, report);
    std::atomic<int> waits_named{0}, waits{0};
    int failing = 0;
    for (const Job& j : c.jobs) {
      if (j.result < 0) ++failing;
      const std::string awaited =
          *j.runs_until_named ? std::string("Stress job failed: ") + j.runs_until_named + " (result" : std::string();
      ASSERT_TRUE(jobs.start(j.label, [&, awaited, result = j.result] {
        if (!awaited.empty()) {
          ++waits;
          // Bounded only to end a broken run: the name comes at once.
          if (testkit::poll_until([&] { return reported(report).find(awaited) != std::string::npos; },
                                  std::chrono::seconds(30)))
            ++waits_named;
        }
        return result;
      }));
    }
    gate.open(true);
    EXPECT_EQ(jobs.join_all(), failing);
    EXPECT_EQ(waits_named.load(), waits.load()) << "a failed job was named only at the join";
    EXPECT_EQ(reported(report), c.report);
    std::fclose(report);
  }
}

}  // namespace
