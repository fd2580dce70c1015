// How a device-to-device copy test moves its data: DMA copies or launches of
// the copy kernel. A test's frame allocates, selects devices, times and checks;
// the copier it is given issues the copies and waits for them.
#pragma once

#include <cstdint>

#include "bc_internal.h"
#include "resources.h"

namespace bandcheck {

class Copier {
 public:
  // Where a copy is issued from: the test's source device or its destination device.
  enum Side { kSource = 0, kDestination = 1 };

  virtual ~Copier() = default;
  // Whether `direction` copies the source device's buffer into the destination device's.
  virtual bool pushes(int direction) const = 0;
  // What copies issued from `side` need on `dev`, made after that device's buffers.
  virtual bool prepare_side(Resources& res, Side side, uint32_t dev) = 0;
  // What every copy needs, once the buffers exist.
  virtual bool prepare() = 0;
  // Issues one copy of `bytes` from `from` into `to`; the issuing device is selected.
  virtual bool copy(Side side, void* from, void* to, uint64_t bytes) = 0;
  // Waits for the copies issued from `side`; the issuing device is selected.
  virtual bool wait(Side side) = 0;
};

// DMA copies (kind 3) queued on a stream of the issuing side; on a side
// without a stream each copy is done on return.
class DmaCopier final : public Copier {
 public:
  // Only direction 1 copies from the source device.
  static bool pushes_in(int direction) { return direction == 1; }
  bool pushes(int direction) const override { return pushes_in(direction); }
  bool prepare_side(Resources& res, Side side, uint32_t dev) override { return res.stream(dev, &streams_[side]); }
  bool prepare() override { return true; }
  bool copy(Side side, void* from, void* to, uint64_t bytes) override {
    const hxStream_t s = streams_[side];
    return ok(s ? hxMemcpyAsync(to, from, bytes, hxMemcpyDeviceToDevice, s)
                : hxMemcpy(to, from, bytes, hxMemcpyDeviceToDevice));
  }
  bool wait(Side side) override {
    const hxStream_t s = streams_[side];
    return ok(s ? hxStreamSynchronize(s) : hxDeviceSynchronize());
  }

 private:
  hxStream_t streams_[2] = {nullptr, nullptr};
};

// Launches of the copy kernel on the issuing device's null stream.
class KernelCopier final : public Copier {
 public:
  // Any nonzero direction copies from the source device.
  static bool pushes_in(int direction) { return direction != 0; }
  bool pushes(int direction) const override { return pushes_in(direction); }
  bool prepare_side(Resources&, Side, uint32_t) override { return true; }
  bool prepare() override { return get_kernel(kernel_name_bwt_kernel_copy, &fn_); }
  bool copy(Side, void* from, void* to, uint64_t bytes) override {
    return launch_copy(fn_, static_cast<double*>(from), static_cast<double*>(to), bytes / 8);
  }
  bool wait(Side) override { return ok(hxDeviceSynchronize()); }

 private:
  hxFunction_t fn_ = nullptr;
};

}  // namespace bandcheck
