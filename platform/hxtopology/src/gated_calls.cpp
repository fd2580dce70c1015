// The process's one list of gated call names (libhxcallnames.so).
#include "hxtopology/gated_calls.h"

#include <mutex>
#include <new>
#include <set>

#include "numbers.h"

namespace hxcfg {
namespace {

struct Names {
  std::mutex mu;
  std::set<std::string, std::less<>> calls;
  std::set<std::string, std::less<>> numbered;
  // A registration ran out of memory: some names may be missing.
  bool incomplete = false;
};

// Never destroyed: libraries register while loading and may parse a fault
// plan during process exit. Made in place, so that it cannot fail.
Names& names() {
  alignas(Names) static unsigned char storage[sizeof(Names)];
  static Names* n = new (storage) Names;
  return *n;
}

}  // namespace

void register_gated_calls(std::span<const char* const> calls, std::span<const char* const> numbered) noexcept {
  Names& n = names();
  std::lock_guard<std::mutex> lk(n.mu);
  // A library loading while memory runs short must not end the process: the
  // names it could not register make a later look-up that misses them fail.
  try {
    for (const char* c : calls) n.calls.insert(c);
    for (const char* p : numbered) n.numbered.insert(p);
  } catch (...) {
    n.incomplete = true;
  }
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
  // Whether it is a call cannot be told: the parse fails as out of memory.
  if (n.incomplete) throw std::bad_alloc();
  return false;
}

}  // namespace hxcfg
