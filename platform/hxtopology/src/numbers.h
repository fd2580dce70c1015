// Number parsing shared by the topology and fault grammars. Private to
// platform/hxtopology.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace hxcfg::detail {

// Decimal digits only, at most `max`.
inline bool parse_uint(const std::string& s, uint64_t& out, uint64_t max = std::numeric_limits<uint64_t>::max()) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > max / 10) return false;
    v *= 10;
    if (d > max - v) return false;
    v += d;
  }
  out = v;
  return true;
}

}  // namespace hxcfg::detail
