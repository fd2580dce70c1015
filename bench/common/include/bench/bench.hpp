// What every benchmark shares: a best-of-N wall-clock timer and one result
// line, the figure beside a reference measured in the same run:
//
//   result <name>: <figure> <unit> | <reference name>: <reference> <unit> | ratio <r>[ (target >= t) met|NOT met]
//
// benchlib.py prints the same line for the Python benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace bench {

// Seconds of one call of fn on the steady clock.
template <class Fn>
double seconds_of(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shortest of `rounds` timed calls of fn (background load counts least).
template <class Fn>
double best_of(int rounds, Fn&& fn) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rounds; ++i) best = std::min(best, seconds_of(fn));
  return best;
}

// The shortest times of two calls over `rounds` rounds, the two alternating so
// that both see the same machine load.
template <class X, class Y>
std::pair<double, double> best_of_pair(int rounds, X&& x, Y&& y) {
  double bx = std::numeric_limits<double>::infinity(), by = bx;
  for (int i = 0; i < rounds; ++i) {
    bx = std::min(bx, seconds_of(x));
    by = std::min(by, seconds_of(y));
  }
  return {bx, by};
}

// A bound on the ratio figure / reference, or none.
struct Target {
  enum Kind { kNone, kAtLeast, kAtMost } kind = kNone;
  double bound = 0;
  static Target at_least(double b) { return {kAtLeast, b}; }
  static Target at_most(double b) { return {kAtMost, b}; }
};

// Prints the result line; returns the ratio figure / reference.
inline double report(const std::string& name, double figure, const std::string& reference_name, double reference,
                     const std::string& unit, Target target = {}) {
  const double ratio = figure / reference;
  std::string verdict;
  if (target.kind != Target::kNone) {
    const bool met = target.kind == Target::kAtLeast ? ratio >= target.bound : ratio <= target.bound;
    char text[64];
    std::snprintf(text, sizeof text, " (target %s %g) %s", target.kind == Target::kAtLeast ? ">=" : "<=", target.bound,
                  met ? "met" : "NOT met");
    verdict = text;
  }
  std::printf("result %s: %.3f %s | %s: %.3f %s | ratio %.3f%s\n", name.c_str(), figure, unit.c_str(),
              reference_name.c_str(), reference, unit.c_str(), ratio, verdict.c_str());
  std::fflush(stdout);
  return ratio;
}

}  // namespace bench
