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

void count_and_chain(void* avcl, int level, const char* fmt, va_list vl) {
  if (avcl && level <= AV_LOG_ERROR && level > AV_LOG_QUIET) {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
      if (g_slots[i].ctx.load(std::memory_order_acquire) == avcl) {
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

int take_slot(const void* ctx) noexcept {
  for (int i = 0; i < kSlots; ++i) {
    const void* none = nullptr;
    Slot& s = g_slots[i];
    // A slot is claimed with a marker first so that its count is zero
    // before the callback can match it.
    if (s.ctx.load(std::memory_order_relaxed) == nullptr &&
        s.ctx.compare_exchange_strong(none, &s, std::memory_order_acq_rel)) {
      s.errors.store(0, std::memory_order_relaxed);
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

Watch::Watch(const void* ctx) noexcept {
  if (!ctx) return;
  install();
  slot_ = take_slot(ctx);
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
  if (slot_ >= 0) g_slots[slot_].ctx.store(nullptr, std::memory_order_release);
  slot_ = -1;
  taken_ = 0;
}

}  // namespace avshared
