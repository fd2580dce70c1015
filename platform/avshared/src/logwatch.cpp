// The log callback and the table of watched contexts.
#include "avshared/logwatch.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace avshared {
namespace {

struct Slot {
  std::atomic<const void*> ctx{nullptr};
  std::atomic<Members> members{nullptr};
  // Callbacks asking the context for its members at this moment: the watch
  // ends only once they are done with it.
  std::atomic<int> asking{0};
  std::atomic<uint64_t> errors{0};
  // The latest error's words; `writing` is held while they are written or
  // read (whoever finds it held passes: words are no count).
  std::atomic_flag writing = ATOMIC_FLAG_INIT;
  char words[kWordsKept] = {};
};

// Keeps the words of an error logged on `slot`'s context.
void keep_words(Slot& slot, const char* fmt, va_list vl) {
  if (slot.writing.test_and_set(std::memory_order_acquire)) return;
  va_list copy;
  va_copy(copy, vl);
  std::vsnprintf(slot.words, sizeof slot.words, fmt, copy);
  va_end(copy);
  size_t n = std::strlen(slot.words);
  while (n > 0 && (slot.words[n - 1] == '\n' || slot.words[n - 1] == '\r')) slot.words[--n] = '\0';
  slot.writing.clear(std::memory_order_release);
}

// Static storage: the callback runs on codec threads, possibly with memory
// short, and never allocates.
Slot g_slots[kSlots];
std::atomic<int> g_used{0};  // slots ever taken: the callback looks no further
std::once_flag g_installed;

// Whether `avcl` is one of the members of the context `slot` watches. The
// context is read again once `asking` is raised: a watch that ended before
// that is not asked, one that ends after waits (Watch::reset).
bool is_member(Slot& slot, const void* avcl) {
  const Members members = slot.members.load(std::memory_order_acquire);
  if (!members) return false;
  bool found = false;
  slot.asking.fetch_add(1, std::memory_order_seq_cst);
  const void* ctx = slot.ctx.load(std::memory_order_seq_cst);
  if (ctx && ctx != &slot && slot.members.load(std::memory_order_acquire) == members) {
    const void* named[kMembers] = {};
    const int n = members(ctx, named, kMembers);
    for (int k = 0; k < n && k < kMembers; ++k) found = found || (named[k] && named[k] == avcl);
  }
  slot.asking.fetch_sub(1, std::memory_order_seq_cst);
  return found;
}

void count_and_chain(void* avcl, int level, const char* fmt, va_list vl) {
  if (avcl && level <= AV_LOG_ERROR && level > AV_LOG_QUIET) {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
      if (g_slots[i].ctx.load(std::memory_order_acquire) == avcl || is_member(g_slots[i], avcl)) {
        keep_words(g_slots[i], fmt, vl);
        g_slots[i].errors.fetch_add(1, std::memory_order_acq_rel);
      }
  }
  av_log_default_callback(avcl, level, fmt, vl);
}

void install() noexcept {
  try {
    std::call_once(g_installed, [] { av_log_set_callback(count_and_chain); });
  } catch (...) {
    // call_once fails only when the system cannot run it; retried by the next Watch.
  }
}

int take_slot(const void* ctx, Members members) noexcept {
  for (int i = 0; i < kSlots; ++i) {
    const void* none = nullptr;
    Slot& s = g_slots[i];
    // A slot is claimed with a marker first so that its count is zero
    // before the callback can match it.
    if (s.ctx.load(std::memory_order_relaxed) == nullptr &&
        s.ctx.compare_exchange_strong(none, &s, std::memory_order_acq_rel)) {
      s.errors.store(0, std::memory_order_relaxed);
      s.members.store(members, std::memory_order_release);
      // The slot's words are cleared once a writer of its former context
      // (if any) is done with them.
      while (s.writing.test_and_set(std::memory_order_acquire)) {
      }
      s.words[0] = '\0';
      s.writing.clear(std::memory_order_release);
      int used = g_used.load(std::memory_order_relaxed);
      while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
      }
      s.ctx.store(ctx, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

}  // namespace

Watch::Watch(const void* ctx, Members members) noexcept {
  if (!ctx) return;
  install();
  slot_ = take_slot(ctx, members);
}

Watch::Watch(Watch&& o) noexcept : slot_(o.slot_), taken_(o.taken_) { o.slot_ = -1; }

Watch& Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    reset();
    slot_ = o.slot_;
    taken_ = o.taken_;
    o.slot_ = -1;
  }
  return *this;
}

Watch::~Watch() { reset(); }

uint64_t Watch::count() const noexcept { return slot_ < 0 ? 0 : g_slots[slot_].errors.load(std::memory_order_acquire); }

uint64_t Watch::take() noexcept {
  const uint64_t now = count();
  const uint64_t fresh = now - taken_;
  taken_ = now;
  return fresh;
}

const char* Watch::latest(char* out, size_t size) const noexcept {
  if (!out || size == 0) return out;
  out[0] = '\0';
  if (slot_ < 0) return out;
  Slot& s = g_slots[slot_];
  if (s.writing.test_and_set(std::memory_order_acquire)) return out;
  std::snprintf(out, size, "%s", s.words);
  s.writing.clear(std::memory_order_release);
  return out;
}

void Watch::reset() noexcept {
  if (slot_ >= 0) {
    Slot& s = g_slots[slot_];
    s.ctx.store(nullptr, std::memory_order_seq_cst);
    // A callback that read the context before it was cleared may still be
    // asking it for its members.
    while (s.asking.load(std::memory_order_seq_cst) != 0) {
    }
    s.members.store(nullptr, std::memory_order_release);
  }
  slot_ = -1;
  taken_ = 0;
}

}  // namespace avshared
