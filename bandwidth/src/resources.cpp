#include "resources.h"

#include <algorithm>

namespace bandcheck {

namespace {
bool select(uint32_t dev) { return hxSetDevice(static_cast<int>(dev)) == hxSuccess; }
}  // namespace

bool Resources::add(Kind kind, uint32_t dev, void* handle) {
  items_.push_back({kind, dev, handle});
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
  std::vector<uint32_t> devices;
  for (const Item& it : items_) {
    if (it.kind == Kind::Stream) (void)hxStreamSynchronize(static_cast<hxStream_t>(it.handle));
    if (std::find(devices.begin(), devices.end(), it.dev) == devices.end()) devices.push_back(it.dev);
  }
  for (uint32_t dev : devices)
    if (hxSetDevice(static_cast<int>(dev)) == hxSuccess) (void)hxStreamSynchronize(nullptr);
}

bool Resources::release() {
  bool good = true;
  for (const Item& it : items_) {
    good = hxSetDevice(static_cast<int>(it.dev)) == hxSuccess && good;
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
    good = e == hxSuccess && good;
  }
  items_.clear();
  return good;
}

}  // namespace bandcheck
