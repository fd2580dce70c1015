/*
 * Starts a program of the build as a child through fork and execve, ties the child's life to its
 * parent, and owns the child's process id until it is reaped. The constructor prepares the
 * argument and environment arrays before forking. kill_now, poll, wait and stop each set the id to
 * -1 once the child is reaped, so a later kill_now from the destructor or a move assignment does
 * nothing.
 */
#include "child.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace sdmakit {

// Entries of `set` come first, and an inherited entry is dropped when its name plus '=' matches
// one of them. For example, set {"A=1"} drops an inherited "A=0" but keeps "AB=2". An entry in
// `set` without '=' replaces nothing.
std::vector<std::string> environment_with(const std::vector<std::string>& set) {
  std::vector<std::string> env = set;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& s : set) {
      size_t eq = s.find('=');
      if (eq != std::string::npos && strncmp(*e, s.c_str(), eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.emplace_back(*e);
  }
  return env;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) : Child(argv, env, Options{}) {}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Options& options) {
  if (argv.empty()) return;
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls.
  std::vector<std::string> av_text = argv, ev_text = env;
  std::vector<char*> av, ev;
  for (auto& a : av_text) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : ev_text) ev.push_back(e.data());
  ev.push_back(nullptr);
  // The limit is built before the fork too, so the child only has to hand it to setrlimit.
  const struct rlimit rl = {options.nofile, options.nofile};
  const pid_t parent = getpid();
  pid_t pid = fork();
  // A failed fork returns without storing a pid.
  if (pid < 0) return;
  if (pid == 0) {
    // Killed when the process (on some kernels: the thread) that forked it
    // ends; if that happened before this line, the parent is another already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // A negative descriptor in options leaves that standard stream as inherited.
    if ((options.in >= 0 && dup2(options.in, STDIN_FILENO) < 0) ||
        (options.out >= 0 && dup2(options.out, STDOUT_FILENO) < 0) ||
        (options.err >= 0 && dup2(options.err, STDERR_FILENO) < 0))
      _exit(127);
    // nofile 0 keeps the inherited limit; any other value sets both the soft and the hard limit to
    // it.
    if (options.nofile != 0 && setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(127);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  pid_ = pid;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_now();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() { kill_now(); }

void Child::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  // waitpid is retried only on EINTR, so a signal to the parent does not leave the killed child
  // unreaped.
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int Child::poll() {
  if (pid_ <= 0) return -1;
  int st = 0;
  // With WNOHANG, a child still running gives 0 and keeps its pid; only a reaped child returns its
  // status.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return -1;
  pid_ = -1;
  return st;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // The result is -1 when waitpid failed for a reason other than EINTR; pid_ is cleared either
  // way.
  return r < 0 ? -1 : st;
}

int Child::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  // Polls every 5 ms until the deadline; a child still running then is sent SIGKILL and reaped,
  // and that status is returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = poll();
    if (st >= 0) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  return wait();
}

}  // namespace sdmakit
