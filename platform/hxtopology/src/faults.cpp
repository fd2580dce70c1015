// The fault plan (HX_FAULTS): its grammar and the counters that decide which
// call, copy or kernel fails. Call names are checked against the names the
// stand-in libraries register (gated_calls.h).
#include "hxtopology/faults.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "hxtopology/gated_calls.h"
#include "numbers.h"

namespace hxcfg {

using detail::parse_uint;

void Faults::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  active_.store(false, std::memory_order_relaxed);
  plan_ = Plan{};
}

bool Faults::parse(const std::string& spec, std::string& err) {
  clear();
  // Built aside and put in force whole: an error leaves the set empty.
  Plan next;
  std::string cleaned;
  for (char c : spec)
    if (c != ' ' && c != '\t' && c != '\n') cleaned += c;
  std::stringstream in(cleaned);
  std::string item;
  bool any = false;
  while (std::getline(in, item, ';')) {
    if (item.empty()) continue;
    std::vector<std::string> f;
    std::stringstream parts(item);
    std::string p;
    while (std::getline(parts, p, ':')) f.push_back(p);
    uint64_t n = 0, extra = 0;
    const bool has_extra = f.size() == 3;
    if (f.size() < 2 || f.size() > 3 || f[0].empty() || !parse_uint(f[1], n) || n == 0 ||
        (has_extra && !parse_uint(f[2], extra, 0x7fffffff))) {
      err = "bad fault item '" + item + "'";
      return false;
    }
    const int code = has_extra ? static_cast<int>(extra) : default_code_;
    const bool special = f[0] == "after" || f[0] == "corrupt" || f[0] == "kernel";
    // Items that could never fire are refused: a fault must fail with a code,
    // and name a call that exists.
    std::string why;
    if (f[0] != "corrupt" && code == 0)
      why = "code 0 is success, so the fault would never fire";
    else if (!special && !known_call(f[0]))
      why = "no call named '" + f[0] + "'";
    if (!why.empty()) {
      err = "fault item '" + item + "': " + why;
      return false;
    }
    if (f[0] == "after") {
      next.after = Nth{n, code};
    } else if (f[0] == "corrupt") {
      next.corrupt = Nth{n};
      next.corrupt_word = has_extra ? std::optional<uint64_t>(extra) : std::nullopt;
    } else if (f[0] == "kernel") {
      next.kernel = Nth{n, code};
    } else {
      next.named.add(f[0], n, code);
    }
    any = true;
  }
  next.spec = spec;
  std::lock_guard<std::mutex> lk(mu_);
  plan_ = std::move(next);
  active_.store(any, std::memory_order_relaxed);
  return true;
}

int Faults::on_call(const char* fn) {
  if (!active()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  Nth& after = plan_.after;
  ++after.seen;
  int code = plan_.named.count(fn);
  if (!code && after.n && after.seen > after.n) code = after.code;
  return code;
}

bool Faults::on_copy(size_t bytes, size_t& word) {
  if (!active()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  Nth& corrupt = plan_.corrupt;
  if (!corrupt.n || ++corrupt.seen != corrupt.n || bytes == 0) return false;
  const size_t words = bytes / 4;
  if (words == 0) {
    word = 0;
  } else {
    word = plan_.corrupt_word ? static_cast<size_t>(std::min<uint64_t>(*plan_.corrupt_word, words - 1)) : words / 2;
  }
  return true;
}

int Faults::on_kernel() {
  if (!active()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  Nth& kernel = plan_.kernel;
  if (!kernel.n || ++kernel.seen != kernel.n) return 0;
  return kernel.code;
}

}  // namespace hxcfg
