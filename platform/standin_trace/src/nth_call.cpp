/*
 * Counted fault items are kept in a multimap keyed by call name, next to a call counter per name;
 * count() advances a name's counter and reports any item at that count, while code_at() checks a
 * given count and leaves the counters untouched.
 */
#include "standin_trace/nth_call.h"

namespace standin {

void NthCallFaults::add(const std::string& name, uint64_t n, int code) { items_.insert({name, Item{n, code}}); }

void NthCallFaults::clear() {
  items_.clear();
  calls_.clear();
}

int NthCallFaults::count(const std::string& name) {
  auto range = items_.equal_range(name);
  if (range.first == range.second) return 0;
  // The counter starts at 0, so the first counted call is n = 1. Because the loop keeps the last
  // match, of two items with the same n the one added later wins.
  const uint64_t n = ++calls_[name];
  int code = 0;
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.n == n) code = it->second.code;
  return code;
}

int NthCallFaults::code_at(const std::string& name, uint64_t n) const {
  int code = 0;
  auto range = items_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.n == n) code = it->second.code;
  return code;
}

}  // namespace standin
