// Programs started by tests: one run with a bound (run, run_all) that gives
// back how the program ended, both output streams, how long it took and its
// peak memory; and a child that runs beside the test until its owner stops it
// (Child). A started program gets a process group of its own, which is killed
// whole at the bound, and is killed with the process (or thread) that started
// it, so nothing it starts outlives its test.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// This process's environment with `set` ("NAME=value" each) put in place of
// the entries of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& set);

// One program to run.
struct Program {
  std::vector<std::string> argv;     // argv[0] is the path to run, and the name the program sees
  std::string cwd = "";              // working directory; "" is this process's
  std::vector<std::string> env{};    // "NAME=value" each, over this process's environment
  std::vector<std::string> unset{};  // names taken out of that environment (before `env` is put in)
  std::string preload = "";          // LD_PRELOAD of the program; "" leaves it as the environment has it
  double bound_s = 60;               // the group is killed when still running after this many seconds
  long max_rss_mb = 0;               // when positive: killed once its resident set passes this
  int stop_after_lines = 0;          // when positive: killed once this many lines reached standard output
  bool one_cpu = false;              // runs on the first CPU this process may use
};

// How it ended.
struct Outcome {
  bool started = false;
  bool exited = false;  // false: ended by a signal (then `signal` is set), or never started
  int status = -1;      // exit status when exited
  int signal = 0;
  bool killed = false;       // killed by the runner (bound, memory cap or line count)
  bool timed_out = false;    // killed at the bound
  bool over_memory = false;  // killed for passing its memory cap
  double seconds = 0;        // from its start to its end
  long peak_rss_kb = 0;      // its peak resident set
  std::string out, err;
  std::vector<std::string> lines() const;  // standard output, line by line
  // As waitpid() tells it (WIFEXITED, WEXITSTATUS, WTERMSIG); -1 when it never started.
  int wait_status() const;
};

Outcome run(const Program& program);
// The same for a program given by its argv, working directory, environment
// ("NAME=value" each, over this process's) and bound.
Outcome run(const std::vector<std::string>& argv, const std::string& cwd = "", const std::vector<std::string>& env = {},
            double bound_s = 60);
// Starts every program at once (or `at_once` at a time, each group ended
// before the next starts) and collects their outcomes in order.
std::vector<Outcome> run_all(const std::vector<Program>& programs, size_t at_once = 0);

// A program of the build started as a child of this process (a server, a
// client, a helper) that ends with this process, whatever way it ends:
// killed by a time-out or a crash, it takes the child along (the kernel sends
// SIGKILL). The owner kills and reaps it when it goes.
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

}  // namespace testkit
