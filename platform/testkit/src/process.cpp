#include "testkit/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/wait.h"

extern char** environ;

namespace testkit {

namespace {

using Clock = std::chrono::steady_clock;

bool same_name(const std::string& entry, const std::string& setting) {
  const size_t eq = setting.find('=');
  const size_t len = eq == std::string::npos ? setting.size() : eq;
  return entry.compare(0, len, setting, 0, len) == 0 && entry.size() > len && entry[len] == '=';
}

// Resident set of a live process in KiB, 0 when unknown.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Everything a child needs, made before the fork: the test process has
// threads (the runtime's), and a child may only make async-signal-safe calls
// until it execs (an allocation could wait forever on a lock a thread held).
struct Launch {
  std::vector<std::string> arg_text, env_text;  // the program's argv and its whole environment
  std::vector<char*> argv, envp;
  const char* cwd = nullptr;        // working directory; null: this process's
  int in = -1, out = -1, err = -1;  // descriptors that become 0, 1, 2; -1: this process's own
  bool own_group = false;           // a process group of its own
  bool one_cpu = false;             // runs on `cpus`
  cpu_set_t cpus{};
  rlim_t nofile = 0;  // the limit of open descriptors; 0: this process's

  Launch(std::vector<std::string> args, std::vector<std::string> env)
      : arg_text(std::move(args)), env_text(std::move(env)) {
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  Launch(const Launch&) = delete;  // argv and envp point into its own texts
  Launch& operator=(const Launch&) = delete;
};

// The one way a program is started: fork, set up, exec. The child dies with
// the process (on some kernels: the thread) that started it; in its own
// group, it is in it before the parent goes on, so no kill of the group
// misses it. Ends 126 when it cannot be set up, 127 when it cannot be
// started. The pid, or -1.
pid_t spawn(const Launch& l) {
  const pid_t parent = getpid();
  const struct rlimit rl = {l.nofile, l.nofile};
  const pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0 && l.own_group) setpgid(pid, pid);
    return pid;
  }
  if (l.own_group) setpgid(0, 0);
  // If the parent ended before this line, the parent is another already.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
  if ((l.in >= 0 && dup2(l.in, STDIN_FILENO) < 0) || (l.out >= 0 && dup2(l.out, STDOUT_FILENO) < 0) ||
      (l.err >= 0 && dup2(l.err, STDERR_FILENO) < 0))
    _exit(126);
  if (l.cwd != nullptr && chdir(l.cwd) != 0) _exit(126);
  if (l.nofile != 0 && setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
  if (l.one_cpu) sched_setaffinity(0, sizeof l.cpus, &l.cpus);
  execve(l.argv[0], l.argv.data(), l.envp.data());
  _exit(127);
}

// A Program's environment: this process's, with `unset` taken out and `env`
// and the preload put in.
std::vector<std::string> environment_of(const Program& p) {
  std::vector<std::string> set = p.env, env;
  if (!p.preload.empty()) set.push_back("LD_PRELOAD=" + p.preload);
  for (std::string& e : environment_with(set)) {
    bool dropped = false;
    for (const std::string& name : p.unset) dropped = dropped || same_name(e, name);
    for (const std::string& mine : set) dropped = dropped && !same_name(e, mine);
    if (!dropped) env.push_back(std::move(e));
  }
  return env;
}

// The first CPU this process may use.
bool first_cpu(cpu_set_t& cpus) {
  cpu_set_t allowed;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &cpus);
      return true;
    }
  return false;
}

// One program of run_all while it runs.
struct Live {
  pid_t pid = -1;
  int fd[2] = {-1, -1};  // its standard output and error, read here
  bool ended = false;    // the program has ended (not reaped yet)
  bool done = false;     // reaped, streams closed
  Clock::time_point started{};
};

void kill_group(const Live& l) {
  kill(-l.pid, SIGKILL);
  kill(l.pid, SIGKILL);  // in case it never got its own group
}

size_t count_lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Starts `p` in a group of its own, its input /dev/null, its output and
// error into pipes read by this process.
void start(const Program& p, Live& l, Outcome& o) {
  if (p.argv.empty()) return;
  Launch launch(p.argv, environment_of(p));
  launch.cwd = p.cwd.empty() ? nullptr : p.cwd.c_str();
  launch.own_group = true;
  launch.one_cpu = p.one_cpu && first_cpu(launch.cpus);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  launch.in = null_in;
  launch.out = out[1];
  launch.err = err[1];
  const pid_t pid = spawn(launch);
  if (null_in >= 0) close(null_in);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return;
  }
  l.pid = pid;
  l.fd[0] = out[0];
  l.fd[1] = err[0];
  l.started = Clock::now();
  o.started = true;
}

// Notes the program's end, and kills its group at the bound or the memory
// cap; streams still held open by something outside the group are given up
// on a second after the bound.
void watch(const Program& p, Live& l, Outcome& o, Clock::time_point now) {
  if (!l.ended) {
    siginfo_t info{};
    if (waitid(P_PID, l.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == l.pid) {
      l.ended = true;
      kill(-l.pid, SIGKILL);  // what it left running in its group (it is a zombie: the group stays its own)
    }
  }
  const auto bound = std::chrono::duration<double>(p.bound_s);
  if (!l.ended && !o.killed) {
    if (now - l.started > bound) {
      o.killed = o.timed_out = true;
      kill_group(l);
    } else if (p.max_rss_mb > 0 && resident_kb(l.pid) > p.max_rss_mb * 1024) {
      o.killed = o.over_memory = true;
      kill_group(l);
    }
  }
  if (l.ended && now - l.started > bound + std::chrono::seconds(1))
    for (int& fd : l.fd) close_fd(fd);
}

// Once it has ended and both streams are drained: reaped, with its status,
// time and peak memory. False while it still runs or writes.
bool reap(Live& l, Outcome& o) {
  if (!l.ended || l.fd[0] >= 0 || l.fd[1] >= 0) return false;
  int ws = 0;
  rusage usage{};
  while (wait4(l.pid, &ws, 0, &usage) < 0 && errno == EINTR) {
  }
  l.done = true;
  o.seconds = std::chrono::duration<double>(Clock::now() - l.started).count();
  o.peak_rss_kb = usage.ru_maxrss;
  o.exited = WIFEXITED(ws);
  o.status = o.exited ? WEXITSTATUS(ws) : -1;
  o.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return true;
}

// Reads what stream `i` of program `k` has; closes it at its end. A program
// with a line count is killed once its output reaches it.
void read_stream(const Program& p, Live& l, Outcome& o, int i) {
  char buf[65536];
  const ssize_t n = read(l.fd[i], buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    close_fd(l.fd[i]);
    return;
  }
  (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
  if (i == 0 && p.stop_after_lines > 0 && !o.killed && !l.ended &&
      count_lines(o.out) >= static_cast<size_t>(p.stop_after_lines)) {
    o.killed = true;
    kill_group(l);
  }
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& set) {
  std::vector<std::string> env = set;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || (s.find('=') != std::string::npos && same_name(*e, s));
    if (!replaced) env.emplace_back(*e);
  }
  return env;
}

std::vector<std::string> Outcome::lines() const {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

int Outcome::wait_status() const {
  if (!started) return -1;
  return exited ? (status & 0xff) << 8 : signal & 0x7f;
}

Outcome run(const Program& program) { return run_all({program})[0]; }

Outcome run(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
            double bound_s) {
  Program p;
  p.argv = argv;
  p.cwd = cwd;
  p.env = env;
  p.bound_s = bound_s;
  return run(p);
}

std::vector<Outcome> run_all(const std::vector<Program>& programs, size_t at_once) {
  if (at_once > 0 && programs.size() > at_once) {
    std::vector<Outcome> outcomes;
    for (size_t at = 0; at < programs.size(); at += at_once) {
      const auto first = programs.begin() + static_cast<long>(at);
      for (Outcome& o : run_all({first, first + static_cast<long>(std::min(at_once, programs.size() - at))}))
        outcomes.push_back(std::move(o));
    }
    return outcomes;
  }
  std::vector<Outcome> outcomes(programs.size());
  std::vector<Live> live(programs.size());
  bool capped = false;
  for (size_t k = 0; k < programs.size(); ++k) {
    capped = capped || programs[k].max_rss_mb > 0 || programs[k].stop_after_lines > 0;
    start(programs[k], live[k], outcomes[k]);
  }
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owner;  // program, stream
    bool waiting = false;
    const auto now = Clock::now();
    for (size_t k = 0; k < live.size(); ++k) {
      if (live[k].pid <= 0 || live[k].done) continue;
      watch(programs[k], live[k], outcomes[k], now);
      if (reap(live[k], outcomes[k])) continue;
      for (int i = 0; i < 2; ++i)
        if (live[k].fd[i] >= 0) {
          fds.push_back({live[k].fd[i], POLLIN, 0});
          owner.emplace_back(k, i);
        }
      waiting = true;
    }
    if (!waiting) break;
    // Streams wake the loop; the end of a program that left its streams to
    // another, a bound or a cap are looked at every few milliseconds.
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (poll(fds.data(), fds.size(), capped ? 20 : 50) < 0 && errno != EINTR) break;
    for (size_t f = 0; f < fds.size(); ++f)
      if (fds[f].revents & (POLLIN | POLLHUP | POLLERR)) {
        const auto [k, i] = owner[f];
        read_stream(programs[k], live[k], outcomes[k], i);
      }
  }
  return outcomes;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) : Child(argv, env, Options{}) {}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Options& options) {
  if (argv.empty()) return;
  Launch launch(argv, env);
  launch.in = options.in;
  launch.out = options.out;
  launch.err = options.err;
  launch.nofile = options.nofile;
  const pid_t pid = spawn(launch);
  if (pid > 0) pid_ = pid;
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
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int Child::poll() {
  if (pid_ <= 0) return -1;
  int st = 0;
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
  return r < 0 ? -1 : st;
}

int Child::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int st = -1;
  if (poll_until([&] { return (st = poll()) >= 0; }, std::chrono::milliseconds(timeout_ms))) return st;
  kill(pid_, SIGKILL);
  return wait();
}

}  // namespace testkit
