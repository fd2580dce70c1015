// A scripted ScopeIo for the engine tests: reads answer from per-name scripts,
// every access is recorded.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "eyescope/scope_io.hpp"

namespace eyescope::testing {

// value holds Num's text, so tests compare against strings.
struct Access {
  char kind;  // 'W' or 'R'
  std::string name;
  std::string value;
};

class FakeIo : public ScopeIo {
 public:
  void write(const std::string& name, const Num& value) override {
    log.push_back({'W', name, value.str()});
    last[name] = value;
  }
  // The answer comes from the first source that applies: a script for the name, then the front of
  // a non-empty queue (which is popped), then the last value written, and otherwise 0. Every read
  // is logged with the value it returned.
  Num read(const std::string& name) override {
    Num v = Num::of(0);
    if (auto it = scripts.find(name); it != scripts.end()) {
      v = it->second();
    } else if (auto q = queues.find(name); q != queues.end() && !q->second.empty()) {
      v = q->second.front();
      q->second.pop_front();
    } else if (auto l = last.find(name); l != last.end()) {
      v = l->second;
    }
    log.push_back({'R', name, v.str()});
    return v;
  }
  // Every check is counted, even when no cancel_when is set.
  bool cancel_requested() override {
    ++cancel_checks;
    return cancel_when ? cancel_when() : false;
  }
  bool demo_mode() override { return demo; }
  bool trace_enabled() override { return debug99; }
  void print(const std::string& line) override { lines.push_back(line); }
  double wait_limit_seconds() override { return limit; }

  size_t count(char kind, const std::string& name) const {
    size_t n = 0;
    for (const auto& a : log) n += (a.kind == kind && a.name == name) ? 1 : 0;
    return n;
  }

  std::vector<Access> log;
  std::vector<std::string> lines;
  std::map<std::string, std::function<Num()>> scripts;
  std::map<std::string, std::deque<Num>> queues;
  // Because reads fall back on this map, a register that was written reads back its value, and
  // tests can also preset it.
  std::map<std::string, Num> last;
  std::function<bool()> cancel_when;
  int cancel_checks = 0;
  bool demo = true;
  bool debug99 = false;
  double limit = 0.0;
};

}  // namespace eyescope::testing
