// The rest of the kit: TempDir, the media paths, tool runner and probe, the waits,
// the allocation refusal, the preloads' and topologies' paths.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "testkit/media.h"
#include "testkit/preload.h"
#include "testkit/refuse_new.h"
#include "testkit/temp_dir.h"
#include "testkit/topologies.h"
#include "testkit/wait.h"

namespace {

TEST(TempDir, MadeAndRemovedWithItsContent) {
  std::string path;
  {
    testkit::TempDir dir("testkit");
    path = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // The directory's name starts with the given prefix and a dash, right after a slash.
    EXPECT_NE(path.find("/testkit-"), std::string::npos);
    std::filesystem::create_directory(dir / "sub");
    std::ofstream(dir / "sub/file") << "x";
    // A second directory with the same prefix, made while the first lives, gets a different path.
    testkit::TempDir other("testkit");
    EXPECT_NE(other.path(), path);
  }
  // The scope's end removed the directory although it still held a subdirectory and a file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Media, PathsAndTheToolRunner) {
  TESTKIT_REQUIRE_MEDIA();
  EXPECT_EQ(testkit::media("clip.mp4"), testkit::media_dir() + "/clip.mp4");
  testkit::TempDir dir;
  std::ofstream(dir / "f") << "bytes";
  EXPECT_EQ(testkit::read_file(dir / "f"), std::vector<unsigned char>({'b', 'y', 't', 'e', 's'}));
  // A file that does not exist reads as an empty vector, with no exception.
  EXPECT_TRUE(testkit::read_file(dir / "none").empty());
  // Only standard output is returned; what the command writes to standard error is left out.
  EXPECT_EQ(testkit::tool_output("echo out; echo err >&2"), "out\n");
  // Cut at half a second, the command's late line never comes back.
  EXPECT_EQ(testkit::tool_output("sleep 30; echo late", 0.5), "");
}

// Where the probe says each packet of a raw H.264 stream begins, the file's
// own bytes hold a start code: the first at byte 0, one a packet, in order.
TEST(Media, ProbeGivesWhereEachPacketBegins) {
  testkit::TempDir dir;
  const std::string raw = dir / "s.h264";
  // -bf 0 turns off B-frames; a failed encode shows as the empty read checked below.
  testkit::tool_output(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 "
      "-c:v libx264 -bf 0 -f h264 '" +
      raw + "'");
  const std::vector<unsigned char> bytes = testkit::read_file(raw);
  ASSERT_FALSE(bytes.empty());
  const testkit::Probed p = testkit::probe_video(raw);
  EXPECT_EQ(p.pictures, 6);
  ASSERT_EQ(p.positions.size(), static_cast<size_t>(p.packets));
  ASSERT_FALSE(p.positions.empty());
  EXPECT_EQ(p.positions.front(), 0);
  long before = -1;
  for (const long pos : p.positions) {
    SCOPED_TRACE(pos);
    EXPECT_GT(pos, before);
    before = pos;
    // Four bytes from pos must lie in the file, the most the start-code check reads.
    ASSERT_LE(static_cast<size_t>(pos) + 4, bytes.size());
    // An H.264 start code is 00 00 01 or 00 00 00 01.
    const bool start =
        bytes[pos] == 0 && bytes[pos + 1] == 0 && (bytes[pos + 2] == 1 || (bytes[pos + 2] == 0 && bytes[pos + 3] == 1));
    EXPECT_TRUE(start);
  }
}

TEST(Wait, ReturnsOnceTheEventHappened) {
  const auto t0 = std::chrono::steady_clock::now();
  int calls = 0;
  // The predicate holds first on its third call; calls staying 3 shows wait_for stops there.
  EXPECT_TRUE(testkit::wait_for([&] { return ++calls == 3; }, std::chrono::seconds(60), "the third call"));
  EXPECT_EQ(calls, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST(Wait, TheBoundEndsItWithAFailureNamingTheEvent) {
  // poll_until returns false without a failure; wait_for adds a nonfatal one whose text holds
  // "for" and the event's name.
  EXPECT_FALSE(testkit::poll_until([] { return false; }, std::chrono::milliseconds(20)));
  EXPECT_NONFATAL_FAILURE(testkit::wait_for([] { return false; }, std::chrono::milliseconds(20), "nothing at all"),
                          "for nothing at all");
}

TEST(RefuseNew, LargeRequestsFailWhileItLives) {
  auto small = std::make_unique<char[]>(64);
  {
    testkit::RefuseNew refuse(1 << 20);
    // A request of exactly the threshold, 1 MiB, is already refused; 2 MiB through nothrow new
    // gives null.
    EXPECT_THROW((void)std::make_unique<char[]>(1 << 20), std::bad_alloc);
    EXPECT_EQ(new (std::nothrow) char[1 << 21], nullptr);
    EXPECT_NO_THROW(small = std::make_unique<char[]>(128));
  }
  EXPECT_NO_THROW((void)std::make_unique<char[]>(1 << 20));
}

TEST(RefuseNew, OneThreadsRefusalLeavesTheOthersAlone) {
  testkit::RefuseNew refuse(1 << 20, testkit::RefuseNew::Threads::ThisOneOnly);
  EXPECT_THROW((void)std::make_unique<char[]>(1 << 20), std::bad_alloc);
  bool other_got_it = false;
  // Another thread gets the same 1 MiB while this thread is refused.
  std::thread([&] { other_got_it = std::make_unique<char[]>(1 << 20) != nullptr; }).join();
  EXPECT_TRUE(other_got_it);
}

TEST(Paths, PreloadsAndTopologies) {
  // The thread-start fault library exists and is readable in every build.
  EXPECT_EQ(access(testkit::thread_start_fault_lib().c_str(), R_OK), 0);
  // The build's answer (SUITE_SANITIZED) judged by the compiler's own marks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(testkit::sanitizer_build());
  EXPECT_EQ(testkit::alloc_fault_lib(), "");
#else
  EXPECT_FALSE(testkit::sanitizer_build());
  EXPECT_EQ(access(testkit::alloc_fault_lib().c_str(), R_OK), 0);
#endif
  // With no name topology() gives a directory; with a name, a regular file.
  EXPECT_TRUE(std::filesystem::is_directory(testkit::topology()));
  EXPECT_TRUE(std::filesystem::is_regular_file(testkit::topology("two_dies.topo")));
}

}  // namespace
