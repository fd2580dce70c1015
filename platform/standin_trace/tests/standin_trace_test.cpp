#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "standin_trace/nth_call.h"
#include "standin_trace/thread_room.h"
#include "standin_trace/trace_sink.h"

namespace {

TEST(NthCallFaults, CountsEachNamedCallAndTheLaterItemWins) {
  standin::NthCallFaults f;
  EXPECT_TRUE(f.empty());
  f.add("open", 2, 7);
  f.add("open", 3, 8);
  f.add("open", 3, 9);
  f.add("send", 1, 5);
  EXPECT_FALSE(f.empty());
  struct Row {
    const char* call;
    int code;
  } rows[] = {{"open", 0}, {"other", 0}, {"open", 7}, {"send", 5}, {"open", 9}, {"open", 0}, {"send", 0}};
  int k = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(k++) + ": " + r.call);
    EXPECT_EQ(f.count(r.call), r.code);
  }
  EXPECT_EQ(f.code_at("open", 2), 7);
  EXPECT_EQ(f.code_at("open", 3), 9);
  EXPECT_EQ(f.code_at("open", 4), 0);
  EXPECT_EQ(f.code_at("nothing", 1), 0);
  f.clear();
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(f.count("open"), 0);
}

TEST(TraceSink, OffOnStderrOrAFile) {
  char path[] = "/tmp/standin_trace_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Row {
    std::string spec;
    bool ok, on, printing;
  } rows[] = {
      {"", true, false, false},     {"0", true, false, false}, {"1", true, true, false},
      {"stderr", true, true, true}, {path, true, true, true},  {"/nonexistent-dir/trace", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.spec);
    standin::TraceSink sink;
    EXPECT_EQ(sink.configure(r.spec), r.ok);
    EXPECT_EQ(sink.on(), r.on);
    EXPECT_EQ(sink.printing(), r.printing);
  }
  {
    standin::TraceSink sink;
    ASSERT_TRUE(sink.configure(path));
    sink.print("one %d\n", 1);
    sink.close();
    EXPECT_TRUE(sink.on());
    sink.print("lost\n");
    ASSERT_TRUE(sink.configure(path));  // appends
    sink.print("two %s\n", "2");
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "one 1\ntwo 2\n");
  std::remove(path);
}

// The bounded open of a codec that starts threads: what each outcome means
// for the open and for the opens after it.
TEST(ThreadedOpen, OutcomesAndTheOpensAfterThem) {
  standin::set_open_bound_for_testing(std::chrono::milliseconds(300));
  // An open that never returns until the test ends (then it is let go).
  auto stuck = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = stuck->get_future().share();
  struct Row {
    const char* name;
    const char* codec;
    size_t memory;
    bool blocks_others;
    bool returns;
    standin::OpenOutcome outcome;
    bool opened;  // the open was called
  } rows[] = {
      {"an open that returns", "row-a", 1 << 20, true, true, standin::OpenOutcome::Ran, true},
      {"no address space for its memory", "row-a", size_t(1) << 62, true, true, standin::OpenOutcome::NoRoom, false},
      {"an open that never returns", "row-b", 0, true, false, standin::OpenOutcome::LeftBehind, true},
      {"the same codec after it", "row-b", 0, true, true, standin::OpenOutcome::NoRoom, false},
      {"another codec after it", "row-c", 0, true, true, standin::OpenOutcome::Ran, true},
      {"an open that never returns, others unhindered", "row-d", 0, false, false, standin::OpenOutcome::LeftBehind,
       true},
      {"the same codec after that", "row-d", 0, false, true, standin::OpenOutcome::Ran, true},
  };
  static int runs = 0;
  const int run = ++runs;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    standin::ThreadedOpen need;
    // A codec left behind is remembered for the process: names of this run.
    const std::string codec = std::string(r.codec) + "-" + std::to_string(run);
    need.codec = codec.c_str();
    need.threads = 2;
    need.memory = r.memory;
    need.stuck_open_blocks_others = r.blocks_others;
    auto called = std::make_shared<std::atomic<bool>>(false);
    const bool returns = r.returns;
    int rc = 0;
    const auto start = std::chrono::steady_clock::now();
    const standin::OpenOutcome got = standin::open_threaded(
        need,
        [called, returns, release]() -> int {
          called->store(true);
          if (!returns) release.wait();
          return 7;
        },
        rc);
    EXPECT_EQ(got, r.outcome);
    if (got == standin::OpenOutcome::Ran) {
      EXPECT_EQ(rc, 7);
    }
    if (!r.returns) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
    if (r.returns || got != standin::OpenOutcome::LeftBehind) {
      EXPECT_EQ(called->load(), r.opened);
    }
  }
  stuck->set_value();
  standin::set_open_bound_for_testing(std::chrono::seconds(20));
}

// Opens run one at a time, each after its room was checked.
TEST(ThreadedOpen, OpensRunOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      standin::ThreadedOpen need;
      need.codec = "one-at-a-time";
      need.threads = 3;
      int rc = -1;
      EXPECT_EQ(standin::open_threaded(
                    need,
                    [&]() -> int {
                      const int now = ++inside;
                      int seen = most.load();
                      while (now > seen && !most.compare_exchange_weak(seen, now)) {
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      --inside;
                      return 0;
                    },
                    rc),
                standin::OpenOutcome::Ran);
      EXPECT_EQ(rc, 0);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(standin::threads_can_start(8));
}

}  // namespace
