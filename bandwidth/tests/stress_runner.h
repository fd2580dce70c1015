// The stress tests' runs of linkstorm and netstorm, as the test kit's
// programs (testkit/process.h): one on a topology file and a fault plan, with
// the runtime's other settings taken out of the environment. A run past its
// deadline, or over its memory cap, is killed (and the test fails).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "testkit/process.h"
#include "testkit/topologies.h"

namespace stress_runner {

using testkit::Outcome;

inline std::string Topology(const std::string& name) { return testkit::topology(name + ".topo"); }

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

// Starts every run at once (each one pays the start-up of an instrumented
// process, so they overlap) and collects their outcomes in order.
inline std::vector<Outcome> StartAll(const std::vector<Run>& runs) {
  std::vector<testkit::Program> programs;
  for (const Run& run : runs) {
    testkit::Program p;
    p.argv = {run.program};
    p.argv.insert(p.argv.end(), run.args.begin(), run.args.end());
    p.env = {"HX_TOPOLOGY=" + run.topology};
    if (!run.faults.empty()) p.env.push_back("HX_FAULTS=" + run.faults);
    p.unset = {"HX_FAULTS", "HX_TRACE", "HX_LAZY_ALLOC"};
    for (const auto& [name, value] : run.env) p.env.push_back(name + "=" + value);
    p.one_cpu = run.one_cpu;
    p.bound_s = run.deadline_s;
    p.max_rss_mb = run.max_rss_mb;
    p.stop_after_lines = run.stop_after;
    programs.push_back(std::move(p));
  }
  std::vector<Outcome> outcomes = testkit::run_all(programs);
  for (size_t k = 0; k < runs.size(); ++k) {
    const Outcome& run = outcomes[k];
    if (!run.started) ADD_FAILURE() << "cannot start " << runs[k].program;
    if (run.timed_out) ADD_FAILURE() << runs[k].program << " did not end within " << runs[k].deadline_s << " s";
    if (run.killed) {
      EXPECT_EQ(run.signal, SIGKILL) << "ended on its own: " << run.err;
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

// The runtime's note at a process's first lazily backed allocation (the test
// topologies back large ones lazily): whether it comes depends on how far
// the jobs got before a run was stopped.
inline bool IsLazyNote(const std::string& line) {
  return line.rfind("hxruntime: allocations of ", 0) == 0 && line.find("backed lazily") != std::string::npos;
}

// Standard error without the runtime's lazy note, which comes at most once.
inline std::string ErrBesidesLazyNote(const Outcome& r) {
  std::string rest;
  int notes = 0;
  size_t at = 0;
  while (at < r.err.size()) {
    size_t end = r.err.find('\n', at);
    end = end == std::string::npos ? r.err.size() : end + 1;
    const std::string line = r.err.substr(at, end - at);
    if (IsLazyNote(line))
      ++notes;
    else
      rest += line;
    at = end;
  }
  EXPECT_LE(notes, 1) << r.err;
  return rest;
}

}  // namespace stress_runner
