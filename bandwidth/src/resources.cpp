#include "resources.h"

#include <algorithm>
#include <new>

namespace bandcheck {

namespace {
bool select(uint32_t dev) { return hxSetDevice(static_cast<int>(dev)) == hxSuccess; }
}  // namespace

bool Resources::add(Kind kind, uint32_t dev, void* handle) {
  try {
    items_.push_back({kind, dev, handle});
  } catch (const std::bad_alloc&) {
    // No room to keep it: it goes at once (nothing was queued on it yet).
    (void)free_item({kind, dev, handle});
    return false;
  }
  return true;
}

bool Resources::device(uint32_t dev, void** p, uint64_t bytes) {
  return select(dev) && hxMalloc(p, bytes) == hxSuccess && add(Kind::Device, dev, *p);
}

bool Resources::device_flags(uint32_t dev, void** p, uint64_t bytes, unsigned flags) {
  return select(dev) && hxExtMallocWithFlags(p, bytes, flags) == hxSuccess && add(Kind::Device, dev, *p);
}

bool Resources::pitched(uint32_t dev, void** p, size_t* pitch, uint64_t width, uint64_t rows) {
  return select(dev) && hxMallocPitch(p, pitch, width, rows) == hxSuccess && add(Kind::Device, dev, *p);
}

bool Resources::host(uint32_t dev, void** p, uint64_t bytes) {
  return select(dev) && hxMallocHost(p, bytes, 0) == hxSuccess && add(Kind::Host, dev, *p);
}

bool Resources::managed(uint32_t dev, void** p, uint64_t bytes) {
  return select(dev) && hxMallocManaged(p, bytes, 1) == hxSuccess && add(Kind::Device, dev, *p);
}

bool Resources::stream(uint32_t dev, hxStream_t* s) {
  return select(dev) && hxStreamCreate(s) == hxSuccess && add(Kind::Stream, dev, *s);
}

bool Resources::event(uint32_t dev, hxEvent_t* e) {
  return select(dev) && hxEventCreate(e) == hxSuccess && add(Kind::Event, dev, *e);
}

void Resources::drain() {
  // After a failure, work already queued may still touch these buffers: wait
  // for this call's own streams and for the default stream of every device
  // involved (what failed there is no news any more).
  // Nothing is allocated here: it runs on the way out of a call that ran short.
  for (const Item& it : items_)
    if (it.kind == Kind::Stream) (void)hxStreamSynchronize(static_cast<hxStream_t>(it.handle));
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    const uint32_t dev = it->dev;
    if (std::any_of(items_.begin(), it, [dev](const Item& before) { return before.dev == dev; })) continue;
    if (hxSetDevice(static_cast<int>(dev)) == hxSuccess) (void)hxStreamSynchronize(nullptr);
  }
}

bool Resources::free_item(const Item& it) {
  const bool selected = hxSetDevice(static_cast<int>(it.dev)) == hxSuccess;
  hxError_t e = hxSuccess;
  switch (it.kind) {
    case Kind::Device:
      e = hxFree(it.handle);
      break;
    case Kind::Host:
      e = hxFreeHost(it.handle);
      break;
    case Kind::Stream:
      e = hxStreamDestroy(static_cast<hxStream_t>(it.handle));
      break;
    case Kind::Event:
      e = hxEventDestroy(static_cast<hxEvent_t>(it.handle));
      break;
  }
  return selected && e == hxSuccess;
}

bool Resources::release() {
  bool good = true;
  for (const Item& it : items_) good = free_item(it) && good;
  items_.clear();
  return good;
}

}  // namespace bandcheck
