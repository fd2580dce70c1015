// The kit's program runner: how a program ended, both streams, its working
// directory and environment, and the kills at the bound, the memory cap and
// the line count, which take the program's whole group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "testkit/process.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace {

using testkit::Outcome;
using testkit::Program;

Program shell(const std::string& script) {
  Program p;
  p.argv = {"/bin/sh", "-c", script};
  return p;
}

TEST(Run, ExitStatusAndBothStreams) {
  struct Case {
    const char* label;
    std::string script;
    bool exited;
    int status, signal;
    std::string out, err;
  } cases[] = {
      {"status 0", "echo out; echo err >&2", true, 0, 0, "out\n", "err\n"},
      {"status 3", "printf abc; exit 3", true, 3, 0, "abc", ""},
      {"a signal", "echo before; kill -SEGV $$", false, -1, SIGSEGV, "before\n", ""},
      {"no input", "cat; echo done", true, 0, 0, "done\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome o = testkit::run(shell(c.script));
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.exited, c.exited);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.signal, c.signal);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(o.killed);
    EXPECT_GT(o.peak_rss_kb, 0);
  }
}

TEST(Run, AProgramThatCannotBeStartedEndsWith127) {
  Program p;
  p.argv = {"/nonexistent/program"};
  const Outcome o = testkit::run(p);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 127);
}

TEST(Run, WorkingDirectoryEnvironmentAndPreload) {
  testkit::TempDir dir;
  setenv("TESTKIT_KEPT", "kept", 1);
  setenv("TESTKIT_GONE", "gone", 1);
  setenv("TESTKIT_CHANGED", "old", 1);
  Program p = shell("pwd; echo $TESTKIT_KEPT.$TESTKIT_GONE.$TESTKIT_CHANGED.$TESTKIT_NEW; echo \"$LD_PRELOAD\"");
  p.cwd = dir.path();
  p.env = {"TESTKIT_CHANGED=new", "TESTKIT_NEW=added"};
  p.unset = {"TESTKIT_GONE"};
  // A library every process has loaded already: the preload is seen, and harmless.
  p.preload = "libc.so.6";
  const Outcome o = testkit::run(p);
  EXPECT_EQ(o.out, dir.path() + "\nkept..new.added\nlibc.so.6\n");
  unsetenv("TESTKIT_KEPT");
  unsetenv("TESTKIT_GONE");
  unsetenv("TESTKIT_CHANGED");
}

// Whether a process still runs (a zombie counts as gone).
bool alive(pid_t pid) {
  std::string state;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A shell starts a sleeper and says its number; the sleeper keeps the
// shell's group and its output open.
TEST(Run, WhatTheProgramStartedEndsWithIt) {
  struct Case {
    const char* label;
    std::string script;
    double bound_s;
    bool timed_out;
  } cases[] = {
      {"killed at the bound while it waits", "sleep 60 & echo $!; wait", 1, true},
      {"ended at once, the sleeper left behind", "sleep 60 & echo $!", 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Program p = shell(c.script);
    p.bound_s = c.bound_s;
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome o = testkit::run(p);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(o.timed_out, c.timed_out);
    EXPECT_EQ(o.killed, c.timed_out);
    EXPECT_EQ(o.exited, !c.timed_out);
    EXPECT_EQ(o.signal, c.timed_out ? SIGKILL : 0);
    if (c.timed_out) {
      EXPECT_GE(o.seconds, c.bound_s);
    }
    const pid_t sleeper = std::atoi(o.out.c_str());
    ASSERT_GT(sleeper, 0) << o.out;
    testkit::wait_for([&] { return !alive(sleeper); }, std::chrono::seconds(30), "the sleeper to be killed");
  }
}

// Killed before its end by a cap of the runner: so many lines, so much memory.
TEST(Run, KilledAtItsCaps) {
  struct Case {
    const char* label;
    std::string script;
    int stop_after_lines;
    long max_rss_mb;
  } cases[] = {
      {"five lines", "i=0; while :; do echo $i; i=$((i+1)); done", 5, 0},
      // The shell keeps 256 MiB of text in a variable; it is killed on the way.
      {"32 MiB", "x=$(head -c 268435456 /dev/zero | tr '\\000' a); sleep 60", 0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Program p = shell(c.script);
    p.stop_after_lines = c.stop_after_lines;
    p.max_rss_mb = c.max_rss_mb;
    const Outcome o = testkit::run(p);
    EXPECT_TRUE(o.killed);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.over_memory, c.max_rss_mb > 0);
    EXPECT_EQ(o.signal, SIGKILL);
    EXPECT_GE(o.lines().size(), static_cast<size_t>(c.stop_after_lines));
    if (c.stop_after_lines > 0) {
      EXPECT_EQ(o.lines()[4], "4");
    }
    // The peak is sampled apart from the cap's own look: half of it at least.
    EXPECT_GE(o.peak_rss_kb, c.max_rss_mb * 1024 / 2);
  }
}

TEST(Run, OneCpu) {
  Program p = shell("grep Cpus_allowed_list /proc/self/status");
  p.one_cpu = true;
  const Outcome o = testkit::run(p);
  EXPECT_EQ(o.out.find_first_of(",-"), std::string::npos) << o.out;
}

TEST(Run, AllAtOnceInOrder) {
  std::vector<Program> programs;
  for (int k = 0; k < 4; ++k)
    programs.push_back(shell("sleep 0.2; echo " + std::to_string(k) + "; exit " + std::to_string(k)));
  const auto outcomes = testkit::run_all(programs);
  ASSERT_EQ(outcomes.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(outcomes[k].out, std::to_string(k) + "\n");
    EXPECT_EQ(outcomes[k].status, k);
  }
}

// Child starts a program the way run() does: how it ended, its descriptors,
// its limit of open descriptors.
TEST(Child, HowItEndedAndWhatItWasGiven) {
  struct Case {
    const char* label;
    std::vector<std::string> argv;
    rlim_t nofile;
    int status;
    std::string out;
  } cases[] = {
      {"status 3", {"/bin/sh", "-c", "echo out; exit 3"}, 0, 3, "out\n"},
      {"its descriptor limit", {"/bin/sh", "-c", "ulimit -n"}, 64, 0, "64\n"},
      {"a program that cannot be started", {"/nonexistent/program"}, 0, 127, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testkit::Child::Options options;
    options.out = fds[1];
    options.nofile = c.nofile;
    testkit::Child child(c.argv, testkit::environment_with({}), options);
    close(fds[1]);
    ASSERT_TRUE(child.running());
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    const int st = child.wait();
    EXPECT_FALSE(child.running());
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Child, StoppedByItsOwnerOrKilledAfterTheWait) {
  struct Case {
    const char* label;
    std::string script;
    int timeout_ms;  // the bound of the wait after the signal
    int signal;
  } cases[] = {
      {"ends at the signal", "echo ready; exec sleep 60", 60000, SIGTERM},
      {"ignores it: killed after the wait", "trap '' TERM; echo ready; while :; do sleep 1; done", 200, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testkit::Child::Options options;
    options.out = fds[1];
    testkit::Child child({"/bin/sh", "-c", c.script}, testkit::environment_with({}), options);
    close(fds[1]);
    ASSERT_TRUE(child.running());
    char buf[6] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 6);  // "ready\n": its trap is set
    close(fds[0]);
    EXPECT_EQ(child.poll(), -1);
    const int st = child.stop(SIGTERM, c.timeout_ms);
    EXPECT_FALSE(child.running());
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), c.signal);
  }
}

}  // namespace
