// The process's one list of gated call names (libhxcallnames.so).
#include "hxtopology/gated_calls.h"

#include <mutex>
#include <set>

#include "numbers.h"

namespace hxcfg {
namespace {

struct Names {
  std::mutex mu;
  std::set<std::string, std::less<>> calls;
  std::set<std::string, std::less<>> numbered;
};

// Never destroyed: libraries register while loading and may parse a fault
// plan during process exit.
Names& names() {
  static Names* n = new Names;
  return *n;
}

}  // namespace

void register_gated_calls(std::span<const char* const> calls, std::span<const char* const> numbered) {
  Names& n = names();
  std::lock_guard<std::mutex> lk(n.mu);
  for (const char* c : calls) n.calls.insert(c);
  for (const char* p : numbered) n.numbered.insert(p);
}

bool known_call(const std::string& name) {
  Names& n = names();
  std::lock_guard<std::mutex> lk(n.mu);
  if (n.calls.count(name)) return true;
  for (const std::string& prefix : n.numbered) {
    uint64_t code = 0;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        detail::parse_uint(name.substr(prefix.size()), code, 0xffff))
      return true;
  }
  return false;
}

}  // namespace hxcfg
