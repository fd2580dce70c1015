// What one test call allocates, released in allocation order with the owning
// device selected: at the end of the call, or on the way out of a failed one
// (then only once the call's queued work has ended).
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include "hx/hx_runtime.h"

namespace bandcheck {

class Resources {
 public:
  Resources() = default;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  // Left by a failed call: its queued work ends before anything is freed.
  ~Resources() {
    if (items_.empty()) return;
    // Runs on the way out of a call that may have run short of memory: what
    // a runtime call throws then stays here.
    try {
      drain();
      release();
    } catch (const std::exception&) {
    }
  }

  // Each selects `dev` (which stays the current device), then allocates on it.
  bool device(uint32_t dev, void** p, uint64_t bytes);
  bool device_flags(uint32_t dev, void** p, uint64_t bytes, unsigned flags);
  bool pitched(uint32_t dev, void** p, size_t* pitch, uint64_t width, uint64_t rows);
  bool host(uint32_t dev, void** p, uint64_t bytes);
  bool managed(uint32_t dev, void** p, uint64_t bytes);
  bool stream(uint32_t dev, hxStream_t* s);
  bool event(uint32_t dev, hxEvent_t* e);

  // Frees everything (the call's work has ended); false when any runtime call failed.
  bool release();

 private:
  enum class Kind { Device, Host, Stream, Event };
  struct Item {
    Kind kind;
    uint32_t dev;
    void* handle;
  };
  // Keeps the handle, or frees it at once when there is no room to keep it: false then.
  bool add(Kind kind, uint32_t dev, void* handle);
  void drain();
  // Frees one item with its device selected; false when a runtime call failed.
  static bool free_item(const Item& it);
  std::vector<Item> items_;
};

}  // namespace bandcheck
