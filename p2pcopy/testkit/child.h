// A program of the build started as a child of this process (a copy server,
// a client, a helper) that ends with this process, whatever way it ends:
// killed by a time-out or a crash, it takes the child along (the kernel sends
// SIGKILL), so no child keeps running, or keeps ctest's output open, after
// its test. The owner kills and reaps it when it goes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sdmakit {

// Environment of this process with `set` ("NAME=value" each) put in place of
// the entries of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& set);

class Child {
 public:
  struct Options {
    int in = -1, out = -1, err = -1;  // descriptors that become 0, 1, 2 in the child; -1: this process's own
    rlim_t nofile = 0;                // the child's limit of open descriptors; 0: this process's
  };

  Child() = default;
  // Starts `argv[0]` with `argv` and `env`; running() tells whether it started.
  // Start it from a thread that outlives it (the test's own): some kernels
  // send the signal when that thread ends.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Options& options);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // SIGKILL and reaped, if still running

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The wait status once it has ended (reaped then); -1 while it runs or when it never started.
  int poll();
  // Waits for it to end: the wait status, or -1 when it never started.
  int wait();
  // Sends `sig`, waits up to `timeout_ms` for the end, then SIGKILL: the wait status.
  int stop(int sig, int timeout_ms);

 private:
  void kill_now();
  pid_t pid_ = -1;
};

}  // namespace sdmakit
