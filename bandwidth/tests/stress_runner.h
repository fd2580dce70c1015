// Runs linkstorm and netstorm as subprocesses on topology files for the
// stress tests: standard output and error, how each run ended, how long it
// took and its peak memory. A run past its deadline, or over its memory cap,
// is killed (and the test fails).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace stress_runner {

struct Outcome {
  bool exited = false;
  int status = -1;  // exit status when exited
  bool killed = false;
  bool over_memory = false;  // killed for passing its memory cap
  bool timed_out = false;    // killed at its deadline
  double seconds = 0;        // from its start to the end of its output
  long peak_rss_kb = 0;      // the process's peak resident set
  std::string out, err;
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

inline std::string Topology(const std::string& name) { return std::string(TOPOLOGY_DIR) + "/" + name + ".topo"; }

// One run of a program: `program args...` with HX_TOPOLOGY and HX_FAULTS set;
// when `stop_after` is positive, it is killed once that many lines reached
// standard output.
struct Run {
  const char* program;
  std::vector<std::string> args;
  std::string topology;
  std::string faults = "";
  int stop_after = 0;
  std::vector<std::pair<std::string, std::string>> env = {};  // further variables
  bool one_cpu = false;  // runs on one CPU: the runtime then starts one pool thread
  int deadline_s = 60;   // killed (a failure) when still running after this
  long max_rss_mb = 0;   // when positive: killed (a failure) once its resident set passes this
};

// Resident set of a live process in KiB, 0 when unknown.
inline long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Starts every run at once (each one pays the start-up of an instrumented
// process, so they overlap) and collects their outcomes in order.
inline std::vector<Outcome> StartAll(const std::vector<Run>& runs) {
  using Clock = std::chrono::steady_clock;
  struct Live {
    pid_t pid = -1;
    int fd[2] = {-1, -1};
    Clock::time_point started{};
  };
  std::vector<Outcome> outcomes(runs.size());
  std::vector<Live> live(runs.size());
  bool capped = false;
  for (size_t k = 0; k < runs.size(); ++k) {
    const Run& run = runs[k];
    capped = capped || run.max_rss_mb > 0;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) continue;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      continue;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      setenv("HX_TOPOLOGY", run.topology.c_str(), 1);
      if (run.faults.empty())
        unsetenv("HX_FAULTS");
      else
        setenv("HX_FAULTS", run.faults.c_str(), 1);
      unsetenv("HX_TRACE");
      unsetenv("HX_LAZY_ALLOC");
      for (const auto& [name, value] : run.env) setenv(name.c_str(), value.c_str(), 1);
      if (run.one_cpu) {
        cpu_set_t allowed, one;
        CPU_ZERO(&one);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
          for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) {
              CPU_SET(c, &one);
              sched_setaffinity(0, sizeof one, &one);
              break;
            }
      }
      std::vector<char*> argv{const_cast<char*>(run.program)};
      for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(run.program, argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
      close(out[0]);
      close(err[0]);
      ADD_FAILURE() << "cannot start " << run.program;
      continue;
    }
    live[k] = {pid, {out[0], err[0]}, Clock::now()};
  }
  auto stop = [&](size_t k) {
    kill(live[k].pid, SIGKILL);
    outcomes[k].killed = true;
  };
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owner;  // run, stream
    const auto now = Clock::now();
    for (size_t k = 0; k < live.size(); ++k) {
      const bool running = live[k].fd[0] >= 0 || live[k].fd[1] >= 0;
      if (!running || outcomes[k].killed) {
        for (int i = 0; i < 2; ++i)
          if (live[k].fd[i] >= 0) {
            fds.push_back({live[k].fd[i], POLLIN, 0});
            owner.emplace_back(k, i);
          }
        continue;
      }
      Outcome& o = outcomes[k];
      if (now - live[k].started > std::chrono::seconds(runs[k].deadline_s)) {
        stop(k);
        o.timed_out = true;
        ADD_FAILURE() << runs[k].program << " did not end within " << runs[k].deadline_s << " s";
      } else if (runs[k].max_rss_mb > 0 && ResidentKb(live[k].pid) > runs[k].max_rss_mb * 1024) {
        stop(k);
        o.over_memory = true;
      }
      for (int i = 0; i < 2; ++i)
        if (live[k].fd[i] >= 0) {
          fds.push_back({live[k].fd[i], POLLIN, 0});
          owner.emplace_back(k, i);
        }
    }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), capped ? 50 : 200) < 0) break;
    for (size_t f = 0; f < fds.size(); ++f) {
      if (!(fds[f].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto [k, i] = owner[f];
      Outcome& run = outcomes[k];
      char buf[4096];
      const ssize_t n = read(fds[f].fd, buf, sizeof buf);
      if (n <= 0) {
        close(live[k].fd[i]);
        live[k].fd[i] = -1;
        if (live[k].fd[0] < 0 && live[k].fd[1] < 0)
          run.seconds = std::chrono::duration<double>(Clock::now() - live[k].started).count();
        continue;
      }
      (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      const int stop_after = runs[k].stop_after;
      if (i == 0 && stop_after > 0 && !run.killed && static_cast<int>(run.lines().size()) >= stop_after &&
          run.out.back() == '\n')
        stop(k);
    }
  }
  for (size_t k = 0; k < live.size(); ++k) {
    if (live[k].pid <= 0) continue;
    Outcome& run = outcomes[k];
    int ws = 0;
    rusage usage{};
    wait4(live[k].pid, &ws, 0, &usage);
    run.peak_rss_kb = usage.ru_maxrss;
    run.exited = WIFEXITED(ws);
    if (run.exited) run.status = WEXITSTATUS(ws);
    if (run.killed) {
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << "ended on its own: " << run.err;
    }
  }
  return outcomes;
}

inline Outcome Start(const char* program, const std::vector<std::string>& args, const std::string& topology,
                     const std::string& faults = "", int stop_after = 0) {
  return StartAll({Run{program, args, topology, faults, stop_after}})[0];
}

// Standard output without its first line (the start time).
inline std::vector<std::string> AfterTime(const Outcome& r) {
  auto l = r.lines();
  if (!l.empty()) {
    EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})"))) << l[0];
    l.erase(l.begin());
  }
  return l;
}

using Lines = std::vector<std::string>;

}  // namespace stress_runner
