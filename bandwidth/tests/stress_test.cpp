// linkstorm and netstorm run as subprocesses on topology files: start lines,
// help texts and exit statuses, set-up failures, runs stopped from outside
// and runs whose copy jobs all fail.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "stress_runner.h"
#include "testkit/preload.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char LINKSTORM_BIN[];
extern const char NETSTORM_BIN[];

namespace {

using namespace stress_runner;

// The sanitizer options of this run with one more.
std::string AsanOptions(const std::string& more) {
  const char* now = std::getenv("ASAN_OPTIONS");
  return now && *now ? std::string(now) + ":" + more : more;
}

const char* const kLinkHelp =
    "Stress OdunaLink\n"
    "Usage: linkstorm [MODE]\n"
    "  MODE: odunalink stress mode\n"
    "    0: Only use kernel copy\n"
    "    1: Use DMA copy if odunalink width lower than x16, otherwise use kernel copy\n"
    "    2: Only use DMA copy\n"
    "Examples:\n"
    "  linkstorm 1\n"
    "\n";

const char* const kEthHelp =
    "Stress ETH\n"
    "Usage: netstorm [MODE]\n"
    "  MODE: eth stress mode\n"
    "    0: Use kernel copy\n"
    "    1: Use DMA copy\n"
    "Examples:\n"
    "  netstorm 0\n"
    "\n";

// A run that starts its copy jobs: the start lines after the time, then it is
// stopped from outside while its jobs run.
void ExpectStartLines(const char* program, const char* mode, const char* topology, const Lines& lines) {
  Outcome r = Start(program, {mode}, Topology(topology), "", static_cast<int>(lines.size()) + 1);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(AfterTime(r), lines);
  EXPECT_EQ(ErrBesidesLazyNote(r), "");
}

// Each fault makes the set-up fail: one error line, exit status 1, no copy started.
void ExpectSetupFailures(const char* program, const char* topology, const std::vector<std::string>& faults,
                         const char* error_line) {
  const std::regex line(error_line);
  std::vector<::Run> runs;
  for (const auto& fault : faults) runs.push_back(Run{program, {"1"}, Topology(topology), fault});
  const auto outcomes = StartAll(runs);
  for (size_t k = 0; k < faults.size(); ++k) {
    const std::string& fault = faults[k];
    const Outcome& r = outcomes[k];
    EXPECT_EQ(r.status, 1) << fault;
    EXPECT_TRUE(std::regex_match(r.err, line)) << fault << ": " << r.err;
    const auto l = AfterTime(r);
    EXPECT_LE(l.size(), 1u) << fault;  // at most the run line
  }
}

// ---- command line --------------------------------------------------------------

TEST(StressCommandLine, WrongArgumentCountPrintsHelp) {
  const std::vector<std::string> none, two{"1", "2"};
  const auto r = StartAll({{LINKSTORM_BIN, none, Topology("ring4_narrow")},
                           {LINKSTORM_BIN, two, Topology("ring4_narrow")},
                           {NETSTORM_BIN, none, Topology("eth_pair")},
                           {NETSTORM_BIN, two, Topology("eth_pair")}});
  for (size_t k = 0; k < r.size(); ++k) {
    EXPECT_EQ(r[k].status, 255) << k;
    EXPECT_EQ(r[k].out, k < 2 ? kLinkHelp : kEthHelp) << k;
  }
}

TEST(StressCommandLine, LinkstormRejectsModesAboveTwo) {
  const char* const modes[] = {"3", "99999999999"};
  const auto runs = StartAll(
      {{LINKSTORM_BIN, {modes[0]}, Topology("ring4_narrow")}, {LINKSTORM_BIN, {modes[1]}, Topology("ring4_narrow")}});
  for (size_t k = 0; k < runs.size(); ++k) {
    const char* mode = modes[k];
    const Outcome& r = runs[k];
    EXPECT_EQ(r.status, 255) << mode;
    const auto l = AfterTime(r);
    std::string rest;
    for (const auto& s : l) rest += s + "\n";
    EXPECT_EQ(rest, kLinkHelp) << mode;
  }
}

TEST(StressCommandLine, NetstormRejectsModesAboveOne) {
  const auto runs =
      StartAll({{NETSTORM_BIN, {"2"}, Topology("eth_pair")}, {NETSTORM_BIN, {"x1"}, Topology("eth_pair")}});
  const Outcome &r = runs[0], &t = runs[1];
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Invalid eth stress mode: 2\n");
  EXPECT_TRUE(AfterTime(r).empty());
  EXPECT_EQ(t.status, 255);
  EXPECT_EQ(t.err, "Invalid eth stress mode: x1\n");
}

TEST(StressCommandLine, ModeIsReadLikeADecimalInteger) {
  Outcome r = Start(LINKSTORM_BIN, {"  +0xyz"}, Topology("no_links"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterTime(r), (Lines{"Start run odunalink stress(mode: 0)", "Start kernel copy [GPU#0->]",
                                 "Start kernel copy [GPU#1->]"}));
}

TEST(StressCommandLine, LinkstormNegativeModeStartsNoCopy) {
  Outcome r = Start(LINKSTORM_BIN, {"-1"}, Topology("ring4_narrow"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterTime(r), (Lines{"Start run odunalink stress(mode: -1)"}));
}

// ---- linkstorm start lines -----------------------------------------------------

TEST(Linkstorm, RingMode1UsesDmaOverTheNarrowLink) {
  ExpectStartLines(
      LINKSTORM_BIN, "1", "ring4_narrow",
      {"Start run odunalink stress(mode: 1)", "Start kernel copy [GPU#0-> GPU#1 GPU#3]",
       "Start kernel copy [GPU#1-> GPU#0]", "Start dma copy [GPU#1-> GPU#2]", "Start kernel copy [GPU#2-> GPU#3]",
       "Start dma copy [GPU#2-> GPU#1]", "Start kernel copy [GPU#3-> GPU#0 GPU#2]"});
}

TEST(Linkstorm, RingMode0UsesKernelCopyOnly) {
  ExpectStartLines(LINKSTORM_BIN, "0", "ring4_narrow",
                   {"Start run odunalink stress(mode: 0)", "Start kernel copy [GPU#0-> GPU#1 GPU#3]",
                    "Start kernel copy [GPU#1-> GPU#0 GPU#2]", "Start kernel copy [GPU#2-> GPU#1 GPU#3]",
                    "Start kernel copy [GPU#3-> GPU#0 GPU#2]"});
}

TEST(Linkstorm, RingMode2UsesDmaCopyOnly) {
  ExpectStartLines(
      LINKSTORM_BIN, "2", "ring4_narrow",
      {"Start run odunalink stress(mode: 2)", "Start dma copy [GPU#0-> GPU#1]", "Start dma copy [GPU#0-> GPU#3]",
       "Start dma copy [GPU#1-> GPU#0]", "Start dma copy [GPU#1-> GPU#2]", "Start dma copy [GPU#2-> GPU#1]",
       "Start dma copy [GPU#2-> GPU#3]", "Start dma copy [GPU#3-> GPU#0]", "Start dma copy [GPU#3-> GPU#2]"});
}

TEST(Linkstorm, TwoDieCardsKeyTheNarrowLinksByDie) {
  ExpectStartLines(
      LINKSTORM_BIN, "1", "two_die",
      {"Start run odunalink stress(mode: 1)", "Start kernel copy [GPU#0-> GPU#2]", "Start kernel copy [GPU#1->]",
       "Start dma copy [GPU#1-> GPU#3]", "Start kernel copy [GPU#2-> GPU#0]", "Start kernel copy [GPU#3->]",
       "Start dma copy [GPU#3-> GPU#1]"});
}

TEST(Linkstorm, NoLinksStartsEmptyKernelJobsAndEnds) {
  const auto runs = StartAll({{LINKSTORM_BIN, {"0"}, Topology("no_links")},
                              {LINKSTORM_BIN, {"1"}, Topology("no_links")},
                              {LINKSTORM_BIN, {"2"}, Topology("no_links")}});
  for (int mode = 0; mode < 2; ++mode) {
    const Outcome& r = runs[mode];
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(AfterTime(r), (Lines{"Start run odunalink stress(mode: " + std::to_string(mode) + ")",
                                   "Start kernel copy [GPU#0->]", "Start kernel copy [GPU#1->]"}));
  }
  const Outcome& d = runs[2];
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(AfterTime(d), (Lines{"Start run odunalink stress(mode: 2)"}));
}

TEST(Linkstorm, EthernetLinksAreNoPartners) {
  Outcome r = Start(LINKSTORM_BIN, {"0"}, Topology("eth_pair"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterTime(r), (Lines{"Start run odunalink stress(mode: 0)", "Start kernel copy [GPU#0->]",
                                 "Start kernel copy [GPU#1->]"}));
}

// The runtime and tellis read one topology, however the file is given: a
// narrow link read through a pipe is there for both.
TEST(Linkstorm, OneTopologyByPathOrThroughAPipe) {
  const std::string topo = Topology("mixed_pair");
  const Lines lines{"Start run odunalink stress(mode: 1)", "Start kernel copy [GPU#0-> GPU#1]",
                    "Start kernel copy [GPU#1->]", "Start dma copy [GPU#1-> GPU#0]"};
  struct Row {
    const char* name;
    ::Run run;
  };
  const int stop = static_cast<int>(lines.size()) + 1;
  const std::vector<Row> rows{
      {"by its path", {LINKSTORM_BIN, {"1"}, topo, "", stop}},
      {"through a pipe",
       {"/bin/bash", {"-c", R"(HX_TOPOLOGY=<(cat "$1") exec "$0" 1)", LINKSTORM_BIN, topo}, "", "", stop}},
  };
  std::vector<::Run> runs;
  for (const Row& r : rows) runs.push_back(r.run);
  const auto outcomes = StartAll(runs);
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].name);
    EXPECT_TRUE(outcomes[k].killed) << outcomes[k].err;
    EXPECT_EQ(AfterTime(outcomes[k]), lines);
    EXPECT_EQ(ErrBesidesLazyNote(outcomes[k]), "");
  }
}

// A setting that cannot mean what it says ends the run with a line naming it.
TEST(Linkstorm, BadSettingsEndTheRunWithALine) {
  struct Row {
    const char* name;
    ::Run run;
    std::string line;
  };
  const std::vector<Row> rows{
      {"a topology that never ends",
       {LINKSTORM_BIN, {"1"}, "/dev/zero"},
       "hxruntime: /dev/zero: more than 16 MiB, not a topology file\n"},
      {"a link to a device the topology does not have",
       {LINKSTORM_BIN, {"1"}, Topology("bad")},
       "hxruntime: " + Topology("bad") + ": line 2: device 9 does not exist: the topology has devices 0 to 1\n"},
      {"a lazy threshold that is no size",
       {LINKSTORM_BIN, {"1"}, Topology("mixed_pair"), "", 0, {{"HX_LAZY_ALLOC", "1 G"}}},
       "hxruntime: HX_LAZY_ALLOC: '1 G' is not a size (such as 1G)\n"},
      {"a negative lazy threshold",
       {LINKSTORM_BIN, {"1"}, Topology("mixed_pair"), "", 0, {{"HX_LAZY_ALLOC", "-1"}}},
       "hxruntime: HX_LAZY_ALLOC: '-1' is not a size (such as 1G)\n"},
  };
  std::vector<::Run> runs;
  for (const Row& r : rows) runs.push_back(r.run);
  const auto outcomes = StartAll(runs);
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].name);
    const Outcome& r = outcomes[k];
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind(rows[k].line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("PIRA error: initialization error at line "), std::string::npos) << r.err;
    EXPECT_LE(AfterTime(r).size(), 1u);  // at most the run line: no copy started
  }
}

TEST(Linkstorm, TellisFailuresExitOne) {
  // Initialisation, the widest-link scan, the die count, the per-card map.
  ExpectSetupFailures(
      LINKSTORM_BIN, "ring4_narrow",
      {"tellisInit:1", "tellisGetOdunaLinkInfo:2", "tellisGetDeviceDieCount:2", "tellisGetOdunaLinkInfo:6"},
      R"(TELLIS error: .+ at line \d+ in file linkstorm\.pira\n)");
}

TEST(Linkstorm, FailedRemoteQueriesOnlySkipTheLink) {
  // Card 0 asks about its five unused positions first; the sixth query is card
  // 1's narrow link: unanswered, GPU#1 then copies to GPU#2 by kernel.
  Outcome r = Start(LINKSTORM_BIN, {"1"}, Topology("ring4_narrow"), "tellisGetOdunaLinkRemoteInfo:6", 7);
  EXPECT_TRUE(r.killed);
  const auto l = AfterTime(r);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[2], "Start kernel copy [GPU#1-> GPU#0 GPU#2]");
}

TEST(Linkstorm, RuntimeFailuresExitOne) {
  ExpectSetupFailures(LINKSTORM_BIN, "ring4_narrow",
                      {"hxGetDeviceCount:1", "hxDeviceCanAccessPeer:2", "hxExtGetLinkTypeAndHopCount:1"},
                      R"(PIRA error: .+ at line \d+ in file linkstorm\.pira\n)");
}

TEST(Linkstorm, RunWhoseJobsAllFailExitsOne) {
  Outcome r = Start(LINKSTORM_BIN, {"1"}, Topology("tiny_memory"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterTime(r).size(), 5u);  // the run line and four kernel-copy jobs
  EXPECT_NE(r.err.find("Stress job failed: kernel copy [GPU#0-> GPU#1 GPU#3] (result -1)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Stress job failed: kernel copy [GPU#3-> GPU#0 GPU#2] (result -1)\n"), std::string::npos);
}

// ---- a copy job whose thread cannot start ----------------------------------------

// The jobs started before stay parked and are stopped and joined; the run ends
// with one message naming the job and status 1 (it used to abort).
TEST(StressJobStart, AJobThatCannotStartEndsTheRunWithStatusOne) {
  struct Case {
    const char* name;
    ::Run run;
    const char* job;  // the job whose thread fails: the second one started
  };
  // On one CPU the runtime's kernel pool takes the first thread the main
  // thread creates, the first job the second: the third fails. Under the
  // address sanitizer the preloaded library comes before its runtime.
  const std::vector<std::pair<std::string, std::string>> env{{"LD_PRELOAD", testkit::thread_start_fault_lib()},
                                                             {"STRESS_FAIL_THREAD_START", "3"},
                                                             {"ASAN_OPTIONS", AsanOptions("verify_asan_link_order=0")}};
  const std::vector<Case> cases{
      {"linkstorm kernel copies",
       {LINKSTORM_BIN, {"0"}, Topology("ring4_narrow"), "", 0, env, true},
       "kernel copy [GPU#1-> GPU#0 GPU#2]"},
      {"linkstorm dma copies",
       {LINKSTORM_BIN, {"2"}, Topology("ring4_narrow"), "", 0, env, true},
       "dma copy [GPU#0-> GPU#3]"},
      {"netstorm kernel copies",
       {NETSTORM_BIN, {"0"}, Topology("eth_pair"), "", 0, env, true},
       "kernel copy [GPU#1-> GPU#0]"},
      {"netstorm dma copies",
       {NETSTORM_BIN, {"1"}, Topology("eth_pair"), "", 0, env, true},
       "dma copy [GPU#1-> GPU#0]"},
  };
  std::vector<::Run> runs;
  for (const Case& k : cases) runs.push_back(k.run);
  const auto outcomes = StartAll(runs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& r = outcomes[i];
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string head = std::string("Cannot start copy job ") + cases[i].job + ": ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;  // one line: the job and the reason
    EXPECT_GT(r.err.size(), head.size() + 1);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// Memory that runs out while the jobs are set up (the link map, the partner
// sets, the job records) or inside a job ends the run with a line and status
// 1, whichever allocation is the first refused (it used to abort). Every
// allocation from the Nth on is refused; the rows' N lie past the runtime's
// own start-up, spread over the set-up and the jobs' starts.
TEST(StressJobStart, MemoryThatRunsOutEndsTheRunWithALine) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer runtimes own malloc";
  struct Case {
    const char* program;
    const char* mode;
    const char* topology;
    int from;
  };
  const std::vector<Case> cases{
      {LINKSTORM_BIN, "1", "ring4_narrow", 240},
      {LINKSTORM_BIN, "1", "ring4_narrow", 300},
      {NETSTORM_BIN, "0", "eth_pair", 150},
      {NETSTORM_BIN, "1", "eth_pair", 150},
  };
  std::vector<::Run> runs;
  for (const Case& c : cases)
    runs.push_back({c.program,
                    {c.mode},
                    Topology(c.topology),
                    "",
                    0,
                    {{"LD_PRELOAD", testkit::alloc_fault_lib()},
                     {"STRESS_FAIL_ALLOC", std::to_string(c.from)},
                     {"STRESS_FAIL_ALLOC_MIN", "1"}}});
  const auto outcomes = StartAll(runs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].program) + " " + cases[i].mode + " from allocation " +
                 std::to_string(cases[i].from));
    const Outcome& r = outcomes[i];
    EXPECT_TRUE(r.exited) << r.err;  // within the deadline, not by a signal
    EXPECT_EQ(r.status, 1) << r.err;
    // A line says what could not be had (the program's own words, or a
    // runtime or tellis call's "Out of memory"), or which job failed.
    std::string err = r.err;
    for (char& ch : err) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(err.find("out of memory") != std::string::npos ||
                err.find("stress job failed: ") != std::string::npos ||
                err.find("cannot start copy job") != std::string::npos)
        << r.err;
  }
}

// ---- netstorm ----------------------------------------------------------------------

TEST(Netstorm, KernelCopyOverTheEthernetPair) {
  ExpectStartLines(
      NETSTORM_BIN, "0", "eth_pair",
      {"Start run eth stress(mode: 0)", "Start kernel copy [GPU#0-> GPU#1]", "Start kernel copy [GPU#1-> GPU#0]"});
}

TEST(Netstorm, DmaCopyOverTheEthernetPair) {
  for (const char* mode : {"1", "-3"}) {
    ExpectStartLines(NETSTORM_BIN, mode, "eth_pair",
                     {std::string("Start run eth stress(mode: ") + mode + ")", "Start dma copy [GPU#0-> GPU#1]",
                      "Start dma copy [GPU#1-> GPU#0]"});
  }
}

TEST(Netstorm, NoEthernetLinksMeansNoRun) {
  const char* const topologies[] = {"no_links", "ring4_narrow"};
  const auto runs =
      StartAll({{NETSTORM_BIN, {"0"}, Topology(topologies[0])}, {NETSTORM_BIN, {"0"}, Topology(topologies[1])}});
  for (size_t k = 0; k < runs.size(); ++k) {
    const char* topo = topologies[k];
    const Outcome& r = runs[k];
    EXPECT_EQ(r.status, 0) << topo;
    EXPECT_EQ(r.err, "Eth p2p link not exist, can not start eth stress test!\n");
    EXPECT_EQ(AfterTime(r), (Lines{"Start run eth stress(mode: 0)"}));
  }
}

TEST(Netstorm, RuntimeFailuresExitOne) {
  ExpectSetupFailures(NETSTORM_BIN, "eth_pair",
                      {"hxGetDeviceCount:1", "hxDeviceCanAccessPeer:1", "hxExtGetLinkTypeAndHopCount:1"},
                      R"(PIRA error: .+ at line \d+ in file netstorm\.pira\n)");
}

TEST(Netstorm, RunWhoseJobsAllFailExitsOne) {
  Outcome r = Start(NETSTORM_BIN, {"1"}, Topology("tiny_eth"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Stress job failed: dma copy [GPU#0-> GPU#1] (result -1)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Stress job failed: dma copy [GPU#1-> GPU#0] (result -1)\n"), std::string::npos);
}

}  // namespace
