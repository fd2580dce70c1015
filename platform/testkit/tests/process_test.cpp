// The kit's program runner: how a program ended, both streams, its working
// directory and environment, and the kills at the bound, the memory cap and
// the line count, which take the program's whole group.
#include <gtest/gtest.h>
#include <signal.h>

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

TEST(Run, TheBoundKillsTheWholeGroup) {
  // The shell starts a sleeper, says its number and waits for it.
  Program p = shell("sleep 60 & echo $!; wait");
  p.bound_s = 1;
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome o = testkit::run(p);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(o.killed);
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_GE(o.seconds, 1.0);
  const pid_t sleeper = std::atoi(o.out.c_str());
  ASSERT_GT(sleeper, 0) << o.out;
  testkit::wait_for([&] { return !alive(sleeper); }, std::chrono::seconds(30), "the sleeper to be killed");
}

TEST(Run, WhatAProgramLeavesRunningEndsWithIt) {
  // The shell ends at once; its sleeper holds the output open.
  Program p = shell("sleep 60 & echo $!");
  p.bound_s = 120;
  const auto t0 = std::chrono::steady_clock::now();
  const Outcome o = testkit::run(p);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(o.killed);
  const pid_t sleeper = std::atoi(o.out.c_str());
  ASSERT_GT(sleeper, 0) << o.out;
  testkit::wait_for([&] { return !alive(sleeper); }, std::chrono::seconds(30), "the sleeper to be killed");
}

TEST(Run, KilledAfterSoManyLines) {
  Program p = shell("i=0; while :; do echo $i; i=$((i+1)); done");
  p.stop_after_lines = 5;
  const Outcome o = testkit::run(p);
  EXPECT_TRUE(o.killed);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.signal, SIGKILL);
  ASSERT_GE(o.lines().size(), 5u);
  EXPECT_EQ(o.lines()[4], "4");
}

TEST(Run, KilledOverItsMemoryCap) {
  // The shell keeps 256 MiB of text in a variable; it is killed on the way.
  Program p = shell("x=$(head -c 268435456 /dev/zero | tr '\\000' a); sleep 60");
  p.max_rss_mb = 32;
  const Outcome o = testkit::run(p);
  EXPECT_TRUE(o.killed);
  EXPECT_TRUE(o.over_memory);
  EXPECT_FALSE(o.timed_out);
  EXPECT_GE(o.peak_rss_kb, 16 * 1024);  // the peak is sampled apart from the cap's own look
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

}  // namespace
