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

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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
struct Prepared {
  std::vector<std::string> arg_text, env_text;
  std::vector<char*> argv, envp;
  cpu_set_t cpus{};
  bool one_cpu = false;

  explicit Prepared(const Program& p) : arg_text(p.argv) {
    std::vector<std::string> set = p.env;
    if (!p.preload.empty()) set.push_back("LD_PRELOAD=" + p.preload);
    for (std::string& e : environment_with(set)) {
      bool dropped = false;
      for (const std::string& name : p.unset) dropped = dropped || same_name(e, name);
      for (const std::string& mine : set) dropped = dropped && !same_name(e, mine);
      if (!dropped) env_text.push_back(std::move(e));
    }
    for (std::string& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    cpu_set_t allowed;
    CPU_ZERO(&cpus);
    if (p.one_cpu && sched_getaffinity(0, sizeof allowed, &allowed) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
          CPU_SET(c, &cpus);
          one_cpu = true;
          break;
        }
  }
};

struct Live {
  pid_t pid = -1;
  int fd[2] = {-1, -1};
  bool ended = false;  // the program has ended (not reaped yet)
  bool done = false;   // reaped, streams closed
  Clock::time_point started{}, last_kill{};
};

void kill_group(Live& l) {
  kill(-l.pid, SIGKILL);
  kill(l.pid, SIGKILL);  // in case it never got its own group
  l.last_kill = Clock::now();
}

size_t count_lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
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

std::vector<Outcome> run_all(const std::vector<Program>& programs) {
  std::vector<Outcome> outcomes(programs.size());
  std::vector<Live> live(programs.size());
  bool capped = false;
  const pid_t parent = getpid();
  for (size_t k = 0; k < programs.size(); ++k) {
    const Program& p = programs[k];
    if (p.argv.empty()) continue;
    capped = capped || p.max_rss_mb > 0 || p.stop_after_lines > 0;
    Prepared prep(p);
    const char* cwd = p.cwd.empty() ? nullptr : p.cwd.c_str();
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) continue;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      continue;
    }
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // its own group: the bound ends whatever it started too
      // Killed when the process (on some kernels: the thread) that started it
      // ends; if that happened before this line, the parent is another already.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if ((null_in >= 0 && dup2(null_in, STDIN_FILENO) < 0) || dup2(out[1], STDOUT_FILENO) < 0 ||
          dup2(err[1], STDERR_FILENO) < 0)
        _exit(126);
      if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
      if (prep.one_cpu) sched_setaffinity(0, sizeof prep.cpus, &prep.cpus);
      execve(prep.argv[0], prep.argv.data(), prep.envp.data());
      _exit(127);
    }
    if (null_in >= 0) close(null_in);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
      close(out[0]);
      close(err[0]);
      continue;
    }
    setpgid(pid, pid);  // no window in which a kill of the group misses it
    live[k].pid = pid;
    live[k].fd[0] = out[0];
    live[k].fd[1] = err[0];
    live[k].started = Clock::now();
    outcomes[k].started = true;
  }
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owner;  // run, stream
    bool waiting = false;
    const auto now = Clock::now();
    for (size_t k = 0; k < live.size(); ++k) {
      Live& l = live[k];
      Outcome& o = outcomes[k];
      if (l.pid <= 0 || l.done) continue;
      if (!l.ended) {
        siginfo_t info{};
        if (waitid(P_PID, l.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == l.pid) {
          l.ended = true;
          kill(-l.pid, SIGKILL);  // what it left running in its group (it is a zombie: the group stays its own)
        }
      }
      const Program& p = programs[k];
      if (!l.ended && !o.killed) {
        if (now - l.started > std::chrono::duration<double>(p.bound_s)) {
          o.killed = o.timed_out = true;
          kill_group(l);
        } else if (p.max_rss_mb > 0 && resident_kb(l.pid) > p.max_rss_mb * 1024) {
          o.killed = o.over_memory = true;
          kill_group(l);
        }
      }
      // Streams still held open past the bound by something outside the
      // group: given up on a second after the program ended.
      if (l.ended && now - l.started > std::chrono::duration<double>(p.bound_s) + std::chrono::seconds(1))
        for (int& fd : l.fd)
          if (fd >= 0) {
            close(fd);
            fd = -1;
          }
      for (int i = 0; i < 2; ++i)
        if (l.fd[i] >= 0) {
          fds.push_back({l.fd[i], POLLIN, 0});
          owner.emplace_back(k, i);
        }
      if (l.ended && l.fd[0] < 0 && l.fd[1] < 0) {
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
        continue;
      }
      waiting = true;
    }
    if (!waiting) break;
    // Streams wake the loop; the end of a program that left its streams to
    // another, a bound or a cap are looked at every few milliseconds.
    const int wake_ms = capped ? 20 : 50;
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (poll(fds.data(), fds.size(), wake_ms) < 0 && errno != EINTR) break;
    for (size_t f = 0; f < fds.size(); ++f) {
      if (!(fds[f].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto [k, i] = owner[f];
      Outcome& o = outcomes[k];
      char buf[65536];
      const ssize_t n = read(fds[f].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(live[k].fd[i]);
        live[k].fd[i] = -1;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      const int stop_after = programs[k].stop_after_lines;
      if (i == 0 && stop_after > 0 && !o.killed && !live[k].ended &&
          count_lines(o.out) >= static_cast<size_t>(stop_after)) {
        o.killed = true;
        kill_group(live[k]);
      }
    }
  }
  return outcomes;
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
  const struct rlimit rl = {options.nofile, options.nofile};
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // Killed when the process (on some kernels: the thread) that forked it
    // ends; if that happened before this line, the parent is another already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if ((options.in >= 0 && dup2(options.in, STDIN_FILENO) < 0) ||
        (options.out >= 0 && dup2(options.out, STDOUT_FILENO) < 0) ||
        (options.err >= 0 && dup2(options.err, STDERR_FILENO) < 0))
      _exit(127);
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
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    int st = poll();
    if (st >= 0) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  return wait();
}

}  // namespace testkit
