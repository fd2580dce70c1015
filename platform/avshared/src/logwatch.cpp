// The log callback and the table of watched contexts.
#include "avshared/logwatch.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace avshared {
namespace {

struct Slot {
  std::atomic<const void*> ctx{nullptr};
  std::atomic<uint64_t> errors{0};
};

// Static storage: the callback runs on codec threads, possibly with memory
// short, and never allocates.
Slot g_slots[kSlots];
std::atomic<int> g_used{0};  // slots ever taken: the callback looks no further
std::once_flag g_installed;

void count_and_chain(void* avcl, int level, const char* fmt, va_list vl) {
  if (avcl && level <= AV_LOG_ERROR && level > AV_LOG_QUIET) {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i)
      if (g_slots[i].ctx.load(std::memory_order_acquire) == avcl)
        g_slots[i].errors.fetch_add(1, std::memory_order_acq_rel);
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

void Watch::reset() noexcept {
  if (slot_ >= 0) g_slots[slot_].ctx.store(nullptr, std::memory_order_release);
  slot_ = -1;
  taken_ = 0;
}

}  // namespace avshared
