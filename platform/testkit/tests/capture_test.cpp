// The kit's capture of the standard streams: what every writer of the process
// puts there, and the stream given back however the test leaves the capture.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "testkit/capture.h"
#include "testkit/process.h"

namespace {

struct StreamCase {
  const char* label;
  testkit::Stream stream;
  int fd;
  FILE* file;
  std::ostream& os;
};

const StreamCase kStreams[] = {
    {"stdout", testkit::Stream::out, STDOUT_FILENO, stdout, std::cout},
    {"stderr", testkit::Stream::err, STDERR_FILENO, stderr, std::cerr},
};

// What the descriptor refers to: the same file before a capture and after it.
std::pair<dev_t, ino_t> file_of(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

// The descriptor first: stdio holds what it is given until the capture ends.
TEST(Capture, EveryWriterOfTheProcess) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.label);
    testkit::Capture capture(c.stream);
    ASSERT_EQ(write(c.fd, "descriptor ", 11), 11);
    std::fprintf(c.file, "stdio ");
    c.os << "iostream ";
    std::thread([&] { std::fprintf(c.file, "thread\n"); }).join();
    EXPECT_EQ(capture.text(), "descriptor stdio iostream thread\n");
    EXPECT_EQ(capture.text(), "descriptor stdio iostream thread\n") << "asked again";
  }
}

// Each way a capture ends gives the stream back to the file it had.
TEST(Capture, TheStreamGoesBackHoweverTheCaptureEnds) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.label);
    const auto before = file_of(c.fd);
    {
      testkit::Capture capture(c.stream);
      EXPECT_NE(file_of(c.fd), before);
      EXPECT_EQ(capture.text(), "");
      EXPECT_EQ(file_of(c.fd), before) << "after text()";
    }
    {
      testkit::Capture capture(c.stream);
      std::fprintf(c.file, "dropped\n");
    }
    EXPECT_EQ(file_of(c.fd), before) << "after a capture left open";
  }
}

// A fatal failure returns from the function before it ends its capture.
void FailWhileCapturing(const StreamCase& c) {
  testkit::Capture capture(c.stream);
  std::fprintf(c.file, "before the failure\n");
  ASSERT_TRUE(false) << "the failure inside the capture";
  (void)capture.text();
}

TEST(Capture, AFailureInsideLeavesTheNextCaptureWorking) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.label);
    static const StreamCase* failing;  // the failure's statement takes no local
    failing = &c;
    EXPECT_FATAL_FAILURE(FailWhileCapturing(*failing), "the failure inside the capture");
    testkit::Capture next(c.stream);
    std::fprintf(c.file, "after the failure\n");
    EXPECT_EQ(next.text(), "after the failure\n");
  }
}

// Run by the test below in a program of its own (TESTKIT_CAPTURE_FAILING
// set), where its failures are the point; in the suite's own run it does
// nothing. It fails inside a capture of each stream, once with the capture
// dropped and once read, then captures with nothing failing.
TEST(CaptureFailing, InsideACapture) {
  if (std::getenv("TESTKIT_CAPTURE_FAILING") == nullptr) return;
  for (const StreamCase& c : kStreams) {
    {
      testkit::Capture dropped(c.stream);
      std::fprintf(c.file, "printed on %s with a dropped failure\n", c.label);
      ADD_FAILURE() << "the failure inside the dropped " << c.label << " capture";
    }
    testkit::Capture read(c.stream);
    std::fprintf(c.file, "printed on %s with a read failure\n", c.label);
    ADD_FAILURE() << "the failure inside the read " << c.label << " capture";
    (void)read.text();
  }
  testkit::Capture quiet(testkit::Stream::out);
  std::printf("printed while nothing failed\n");
  (void)quiet.text();
}

// A failure inside a capture is written on to the real stream with what was
// printed beside it; a capture without a failure keeps its text.
TEST(Capture, AFailureInsideIsWrittenOnToTheStream) {
  testkit::Program failing;
  failing.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=CaptureFailing.InsideACapture"};
  failing.env = {"TESTKIT_CAPTURE_FAILING=1"};
  failing.bound_s = 120;
  const testkit::Outcome o = testkit::run(failing);
  ASSERT_TRUE(o.exited) << o.err;
  EXPECT_EQ(o.status, 1) << o.out;
  struct Seen {
    const std::string& stream;
    const char* text;
  };
  const Seen seen[] = {
      {o.out, "the failure inside the dropped stdout capture"}, {o.out, "printed on stdout with a dropped failure"},
      {o.out, "the failure inside the read stdout capture"},    {o.out, "printed on stdout with a read failure"},
      {o.out, "the failure inside the dropped stderr capture"}, {o.err, "printed on stderr with a dropped failure"},
      {o.out, "the failure inside the read stderr capture"},    {o.err, "printed on stderr with a read failure"},
  };
  for (const Seen& s : seen) EXPECT_NE(s.stream.find(s.text), std::string::npos) << s.text << "\n" << o.out << o.err;
  EXPECT_EQ(o.out.find("printed while nothing failed"), std::string::npos) << o.out;
}

}  // namespace
