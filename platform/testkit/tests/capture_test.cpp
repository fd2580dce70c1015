// The kit's capture of the standard streams: what every writer of the process
// puts there, and the stream given back however the test leaves the capture.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "testkit/capture.h"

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

}  // namespace
