// The test kit's child processes: a program a test starts ends with the
// test, however the test ends.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/process.h"
#include "testkit/wait.h"

namespace {

// Whether process `pid` has ended (gone, or a zombie no one has reaped yet).
bool ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

TEST(TestChild, EndsWithTheProcessThatStartedIt) {
  // A process (a test, say) starts a long sleep and is killed, as by a time-out.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    testkit::Child child({"/bin/sleep", "60"}, testkit::environment_with({}));
    pid_t pid = child.pid();
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    raise(SIGKILL);
  }
  close(fds[1]);
  pid_t sleeper = -1;
  ssize_t n = read(fds[0], &sleeper, sizeof sleeper);
  close(fds[0]);
  int st = 0;
  ASSERT_EQ(waitpid(test, &st, 0), test);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof sleeper));
  ASSERT_GT(sleeper, 0);
  if (!testkit::wait_for([&] { return ended(sleeper); }, std::chrono::seconds(20),
                         "the sleep to end with the process that started it"))
    kill(sleeper, SIGKILL);
}

TEST(TestChild, OwnerStopsAndReapsIt) {
  pid_t pid = -1;
  {
    testkit::Child child({"/bin/sleep", "60"}, testkit::environment_with({}));
    ASSERT_TRUE(child.running());
    pid = child.pid();
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped already: no such child
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
