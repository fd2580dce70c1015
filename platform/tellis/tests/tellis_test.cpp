// tellis: records, link queries from the topology, affinity, faults.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tellis/tellis.h"
#include "testkit/capture.h"
#include "testkit/refuse_new.h"
#include "testkit/topologies.h"

namespace {

// Folder of the topology files; use() and the tests join a file name onto it to form HX_TOPOLOGY.
const std::string kData = testkit::topology();

// Each test starts with HX_TOPOLOGY and HX_FAULTS unset and the process's CPU mask saved. TearDown
// puts the mask back, clears both variables and calls tellisInit again, so a topology, fault set
// or failed init of one test does not reach the next.
class Tellis : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("HX_TOPOLOGY");
    unsetenv("HX_FAULTS");
    CPU_ZERO(&saved_);
    // saved_ is the mask before the test: TearDown restores it, and
    // DefaultAffinitySplitsTheUsableCpus checks each device's CPUs against it.
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
  }
  void TearDown() override {
    sched_setaffinity(0, sizeof(saved_), &saved_);
    unsetenv("HX_TOPOLOGY");
    unsetenv("HX_FAULTS");
    tellisInit();
  }
  void use(const char* file) {
    setenv("HX_TOPOLOGY", (kData + "/" + file).c_str(), 1);
    // An ASSERT in a void helper returns only from the helper, so a test calling use() goes on
    // even after this fails.
    ASSERT_EQ(tellisInit(), TELLIS_SUCCESS);
  }
  cpu_set_t saved_;
};

// Pins the byte layout callers rely on: width[6] at 52 = 28 + 6 * 4, so the widths are seven
// 4-byte values ending at 56. remoteDie sits at 36 in the die record.
TEST_F(Tellis, RecordLayoutsAreFixed) {
  EXPECT_EQ(sizeof(tellisOdunaLinkInfo_t), 64u);
  EXPECT_EQ(offsetof(tellisOdunaLinkInfo_t, width), 28u);
  EXPECT_EQ(offsetof(tellisOdunaLinkInfo_t, width[6]), 52u);
  EXPECT_EQ(sizeof(tellisOdunaLinkRemoteInfo_t), 40u);
  EXPECT_EQ(offsetof(tellisOdunaLinkRemoteInfo_t, remoteCard), 0u);
  EXPECT_EQ(offsetof(tellisDieOdunaLinkRemoteInfo_t, remoteDie), 36u);
}

// Calls whose memory cannot be had answer TELLIS_ERROR_MEMORY; with memory
// back they work.
TEST_F(Tellis, CallsWithoutMemoryAnswerTheMemoryCode) {
  // The first init succeeds on the default topology, so the refused init below must read the newly
  // set path.
  ASSERT_EQ(tellisInit(), TELLIS_SUCCESS);
  const std::string path = kData + "/two_dies.topo";  // longer than a short string
  setenv("HX_TOPOLOGY", path.c_str(), 1);
  tellisReturn_t init, affinity;
  {
    // Only the two calls run while operator new is refused; the EXPECTs come after the block so
    // GoogleTest's own allocations are not refused.
    testkit::RefuseNew refuse;  // every operator new fails
    init = tellisInit();
    affinity = tellisSetCpuAffinity(0);
  }
  EXPECT_EQ(init, TELLIS_ERROR_MEMORY);
  EXPECT_EQ(affinity, TELLIS_ERROR_MEMORY);
  EXPECT_STREQ(tellisGetErrorString(TELLIS_ERROR_MEMORY), "Out of memory");
  // With memory back, the same HX_TOPOLOGY loads. Card 0's two dies show the refused init left
  // nothing behind.
  ASSERT_EQ(tellisInit(), TELLIS_SUCCESS);
  uint32_t dies = 0;
  ASSERT_EQ(tellisGetDeviceDieCount(0, &dies), TELLIS_SUCCESS);
  EXPECT_EQ(dies, 2u);
  EXPECT_EQ(tellisSetCpuAffinity(0), TELLIS_SUCCESS);
}

// Default topology: four cards of one die each. Card 2 has three links of width 16 and four unused
// positions. Link numbers above 7 are rejected as arguments, while an in-range number with no
// link, such as 4 here, answers NOT_FOUND.
TEST_F(Tellis, DefaultTopologyLinksEveryCardToTheOthers) {
  ASSERT_EQ(tellisInit(), TELLIS_SUCCESS);
  uint32_t cards = 0, dies = 0;
  ASSERT_EQ(tellisGetDeviceCount(&cards), TELLIS_SUCCESS);
  EXPECT_EQ(cards, 4u);
  ASSERT_EQ(tellisGetDeviceDieCount(2, &dies), TELLIS_SUCCESS);
  EXPECT_EQ(dies, 1u);
  tellisOdunaLinkInfo_t info;
  ASSERT_EQ(tellisGetOdunaLinkInfo(2, &info), TELLIS_SUCCESS);
  const uint32_t expect[7] = {16, 16, 16, 0, 0, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(info.width[i], expect[i]) << i;
  // The widths as the caller reads them: u32 at byte offsets 28..55.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
  // On a little-endian host the first byte of width[0] holds 16; byte 28 + 12 is the start of
  // width[3], which is 0.
  EXPECT_EQ(bytes[28], 16);
  EXPECT_EQ(bytes[28 + 4 * 3], 0);
  tellisOdunaLinkRemoteInfo_t r;
  ASSERT_EQ(tellisGetOdunaLinkRemoteInfo(2, 1, &r), TELLIS_SUCCESS);
  EXPECT_EQ(r.remoteCard, 0u);
  ASSERT_EQ(tellisGetOdunaLinkRemoteInfo(2, 3, &r), TELLIS_SUCCESS);
  EXPECT_EQ(r.remoteCard, 3u);
  EXPECT_EQ(tellisGetOdunaLinkRemoteInfo(2, 4, &r), TELLIS_ERROR_NOT_FOUND);
  EXPECT_EQ(tellisGetOdunaLinkRemoteInfo(2, 8, &r), TELLIS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tellisGetOdunaLinkInfo(4, &info), TELLIS_ERROR_INVALID_ARGUMENT);
}

// In two_dies.topo card 0 has two dies and widths {16, 0, 0, 8, 0, 0, 8}. Link 8 is accepted for
// die 1 but rejected for die 0, so the valid link numbers depend on the die; die 2 is out of
// range.
TEST_F(Tellis, DieLinksOfTwoDieCards) {
  use("two_dies.topo");
  uint32_t cards = 0, dies = 0;
  ASSERT_EQ(tellisGetDeviceCount(&cards), TELLIS_SUCCESS);
  EXPECT_EQ(cards, 2u);
  ASSERT_EQ(tellisGetDeviceDieCount(0, &dies), TELLIS_SUCCESS);
  EXPECT_EQ(dies, 2u);
  tellisOdunaLinkInfo_t info;
  ASSERT_EQ(tellisGetOdunaLinkInfo(0, &info), TELLIS_SUCCESS);
  const uint32_t expect[7] = {16, 0, 0, 8, 0, 0, 8};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(info.width[i], expect[i]) << i;
  tellisDieOdunaLinkRemoteInfo_t r;
  ASSERT_EQ(tellisGetDieOdunaLinkRemoteInfo(0, 1, 1, &r), TELLIS_SUCCESS);  // position 4
  EXPECT_EQ(r.remoteCard, 1u);
  EXPECT_EQ(r.remoteDie, 1u);
  // Raw bytes as a caller reads them: remoteCard at offset 0 and remoteDie at offset 36, each
  // holding 1.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[36], 1);
  ASSERT_EQ(tellisGetDieOdunaLinkRemoteInfo(0, 1, 8, &r), TELLIS_SUCCESS);  // position 7
  EXPECT_EQ(r.remoteDie, 1u);
  ASSERT_EQ(tellisGetDieOdunaLinkRemoteInfo(0, 0, 1, &r), TELLIS_SUCCESS);  // position 1
  EXPECT_EQ(r.remoteDie, 0u);
  EXPECT_EQ(tellisGetDieOdunaLinkRemoteInfo(0, 0, 2, &r), TELLIS_ERROR_NOT_FOUND);
  EXPECT_EQ(tellisGetDieOdunaLinkRemoteInfo(0, 0, 8, &r), TELLIS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tellisGetDieOdunaLinkRemoteInfo(0, 2, 1, &r), TELLIS_ERROR_INVALID_ARGUMENT);
  // Card 1 has no olink lines: default links.
  ASSERT_EQ(tellisGetOdunaLinkRemoteInfo(1, 1, &r), TELLIS_SUCCESS);
  EXPECT_EQ(r.remoteCard, 0u);
}

// After the call the thread's mask must hold exactly CPU 0. Device 4 is out of range on this
// two-card topology.
TEST_F(Tellis, AffinityBindsTheThreadToTheDevicesCpus) {
  use("two_dies.topo");  // device 1: CPU 0
  ASSERT_EQ(tellisSetCpuAffinity(1), TELLIS_SUCCESS);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(0, &set));
  EXPECT_EQ(tellisSetCpuAffinity(4), TELLIS_ERROR_INVALID_ARGUMENT);
}

// Each default device must get at least one CPU, and at least one the process was allowed to use.
// The mask is restored after every device so each call starts from the original mask, as the first
// did.
TEST_F(Tellis, DefaultAffinitySplitsTheUsableCpus) {
  ASSERT_EQ(tellisInit(), TELLIS_SUCCESS);
  for (uint32_t dev = 0; dev < 4; ++dev) {
    ASSERT_EQ(tellisSetCpuAffinity(dev), TELLIS_SUCCESS);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_GE(CPU_COUNT(&set), 1);
    CPU_AND(&set, &set, &saved_);
    EXPECT_GE(CPU_COUNT(&set), 1) << "device " << dev << " got CPUs the process may not use";
    sched_setaffinity(0, sizeof(saved_), &saved_);
  }
}

// When a device's CPU is outside what the process can use, the call answers TELLIS_ERROR_AFFINITY
// rather than succeeding with no CPU.
TEST_F(Tellis, AffinityToAnUnusableCpuFails) {
  use("far_cpu.topo");  // device 0: CPU 1023
  EXPECT_EQ(tellisSetCpuAffinity(0), TELLIS_ERROR_AFFINITY);
}

TEST_F(Tellis, FaultsAndErrors) {
  // "name:n" makes the nth call of that name fail with TELLIS_ERROR_UNKNOWN. "name:n:code" makes
  // it answer the given code, compared here with TELLIS_ERROR_AFFINITY. Counting goes on across
  // inits: the first init fails and the second succeeds; the first link query succeeds and the
  // second answers the code.
  setenv("HX_FAULTS", "tellisInit:1;tellisGetOdunaLinkInfo:2:5", 1);
  EXPECT_EQ(tellisInit(), TELLIS_ERROR_UNKNOWN);
  ASSERT_EQ(tellisInit(), TELLIS_SUCCESS);
  tellisOdunaLinkInfo_t info;
  EXPECT_EQ(tellisGetOdunaLinkInfo(0, &info), TELLIS_SUCCESS);
  EXPECT_EQ(tellisGetOdunaLinkInfo(0, &info), TELLIS_ERROR_AFFINITY);
  EXPECT_STREQ(tellisGetErrorString(TELLIS_ERROR_NOT_FOUND), "Link not found");
  EXPECT_STREQ(tellisGetErrorString(static_cast<tellisReturn_t>(77)), "Unrecognized error code");
  unsetenv("HX_FAULTS");
  // A failed init leaves tellis uninitialised, so the earlier topology's answers are gone and
  // queries answer UNINITIALIZED.
  setenv("HX_TOPOLOGY", (kData + "/bad.topo").c_str(), 1);
  EXPECT_EQ(tellisInit(), TELLIS_ERROR_CONFIG);
  uint32_t cards = 0;
  EXPECT_EQ(tellisGetDeviceCount(&cards), TELLIS_ERROR_UNINITIALIZED);
}

// A fault set that does not parse (or could never fire) fails every call, as
// in the runtime, until HX_FAULTS changes: a mistyped fault test cannot pass
// as an ordinary run.
TEST_F(Tellis, AnUnusableFaultSetFailsEveryCall) {
  // The three specs are a count that is not a number, an unknown call name and a code of 0. Each
  // makes init answer CONFIG and print a "tellis: HX_FAULTS:" line. Other calls also answer CONFIG
  // until the variable is unset and init runs again.
  for (const char* spec : {"tellisInit:x", "tellisInt:1", "tellisInit:1:0"}) {
    SCOPED_TRACE(spec);
    setenv("HX_FAULTS", spec, 1);
    // Opened before init so the message printed during init is caught. A fresh capture each pass
    // keeps one open on standard error at a time.
    testkit::Capture capture(testkit::Stream::err);
    EXPECT_EQ(tellisInit(), TELLIS_ERROR_CONFIG);
    const std::string msg = capture.text();
    EXPECT_NE(msg.find("tellis: HX_FAULTS:"), std::string::npos) << msg;
    uint32_t cards = 0;
    EXPECT_EQ(tellisGetDeviceCount(&cards), TELLIS_ERROR_CONFIG);
    EXPECT_EQ(tellisSetCpuAffinity(0), TELLIS_ERROR_CONFIG);
    unsetenv("HX_FAULTS");
    EXPECT_EQ(tellisInit(), TELLIS_SUCCESS);
    EXPECT_EQ(tellisGetDeviceCount(&cards), TELLIS_SUCCESS);
  }
}

// With HX_TRACE naming a file, every call leaves one line under its own
// name with its status, in the runtime's line shape, refused or not: a fault
// sweep reads the calls to refuse off these lines.
TEST_F(Tellis, EveryCallLeavesOneTraceLine) {
  // Lines left in the file by an earlier run would break the count, so it is removed first.
  const std::string path = testing::TempDir() + "tellis_trace_test.txt";
  std::remove(path.c_str());
  // The second device count answers 9, showing a refused call is traced with the status it gave.
  setenv("HX_FAULTS", "tellisGetDeviceCount:2:9", 1);
  setenv("HX_TRACE", path.c_str(), 1);
  uint32_t n = 0;
  tellisOdunaLinkInfo_t info;
  tellisOdunaLinkRemoteInfo_t remote;
  tellisDieOdunaLinkRemoteInfo_t die_remote;
  EXPECT_EQ(tellisInit(), TELLIS_SUCCESS);
  EXPECT_EQ(tellisGetDeviceCount(&n), TELLIS_SUCCESS);
  EXPECT_EQ(tellisGetDeviceCount(&n), static_cast<tellisReturn_t>(9));
  EXPECT_EQ(tellisGetDeviceDieCount(0, &n), TELLIS_SUCCESS);
  EXPECT_EQ(tellisGetOdunaLinkInfo(0, &info), TELLIS_SUCCESS);
  EXPECT_EQ(tellisGetOdunaLinkRemoteInfo(0, 7, &remote), TELLIS_ERROR_NOT_FOUND);
  EXPECT_EQ(tellisGetDieOdunaLinkRemoteInfo(0, 0, 1, &die_remote), TELLIS_SUCCESS);
  EXPECT_EQ(tellisSetCpuAffinity(0), TELLIS_SUCCESS);
  unsetenv("HX_TRACE");
  EXPECT_EQ(tellisInit(), TELLIS_SUCCESS);  // closes the file; untraced
  std::vector<std::string> lines;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    // A line over 511 characters would come back as two entries and fail the count check.
    char line[512];
    while (std::fgets(line, sizeof(line), f)) lines.emplace_back(line);
    std::fclose(f);
  }
  std::remove(path.c_str());
  const char* const want[] = {"tellisInit status=0",
                              "tellisGetDeviceCount status=0",
                              "tellisGetDeviceCount status=9",
                              "tellisGetDeviceDieCount status=0",
                              "tellisGetOdunaLinkInfo status=0",
                              "tellisGetOdunaLinkRemoteInfo status=3",
                              "tellisGetDieOdunaLinkRemoteInfo status=0",
                              "tellisSetCpuAffinity status=0"};
  // Eight calls, eight lines, in call order. The link query on an unused position traces status=3,
  // matching its NOT_FOUND answer.
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string w = want[i];
    const std::string name = w.substr(0, w.find(' ')), status = w.substr(w.find(' ') + 1);
    // The prefix must be "hx: op=" plus the name and a space. The space stops one name from
    // matching a longer name it begins.
    EXPECT_EQ(lines[i].rfind("hx: op=" + name + " ", 0), 0u) << lines[i];
    // The status must be the last field, e.g. a line ending " status=9\n".
    EXPECT_NE(lines[i].find(" " + status + "\n"), std::string::npos) << lines[i];
  }
}

}  // namespace
