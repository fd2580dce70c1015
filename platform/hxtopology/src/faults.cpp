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
  spec_.clear();
  named_.clear();
  after_set_ = false;
  after_ = 0;
  after_code_ = 0;
  ops_ = 0;
  corrupt_n_ = 0;
  corrupt_word_set_ = false;
  corrupt_word_ = 0;
  copies_ = 0;
  kernel_n_ = 0;
  kernel_code_ = 0;
  kernels_ = 0;
}

bool Faults::parse(const std::string& spec, std::string& err) {
  clear();
  std::lock_guard<std::mutex> lk(mu_);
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
      named_.clear();
      after_set_ = false;
      corrupt_n_ = kernel_n_ = 0;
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
      named_.clear();
      after_set_ = false;
      corrupt_n_ = kernel_n_ = 0;
      return false;
    }
    if (f[0] == "after") {
      after_set_ = true;
      after_ = n;
      after_code_ = code;
    } else if (f[0] == "corrupt") {
      corrupt_n_ = n;
      corrupt_word_set_ = has_extra;
      corrupt_word_ = extra;
    } else if (f[0] == "kernel") {
      kernel_n_ = n;
      kernel_code_ = code;
    } else {
      named_.add(f[0], n, code);
    }
    any = true;
  }
  spec_ = spec;
  active_.store(any, std::memory_order_relaxed);
  return true;
}

int Faults::on_call(const char* fn) {
  if (!active()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  ++ops_;
  int code = named_.count(fn);
  if (!code && after_set_ && ops_ > after_) code = after_code_;
  return code;
}

bool Faults::on_copy(size_t bytes, size_t& word) {
  if (!active()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (!corrupt_n_ || ++copies_ != corrupt_n_ || bytes == 0) return false;
  const size_t words = bytes / 4;
  if (words == 0) {
    word = 0;
  } else {
    word = corrupt_word_set_ ? static_cast<size_t>(std::min<uint64_t>(corrupt_word_, words - 1)) : words / 2;
  }
  return true;
}

int Faults::on_kernel() {
  if (!active()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  if (!kernel_n_ || ++kernels_ != kernel_n_) return 0;
  return kernel_code_;
}

}  // namespace hxcfg
