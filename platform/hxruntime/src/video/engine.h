// Shared state of the video and JPEG engines: the instance table, the
// per-device counters, the leak counters and the test hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "engine_calls.h"
#include "engine_port.h"
#include "hx/hx_jpeg.h"
#include "hx/hx_video.h"

namespace hxvid {

using Clock = std::chrono::steady_clock;

enum class Kind { Decoder, Encoder, JpegDecoder, JpegEncoder };

// Base of every instance. The handle given to callers is the object's address;
// calls look it up in the table, so a stale or foreign handle is refused.
class Instance : public std::enable_shared_from_this<Instance> {
 public:
  Instance(Kind k, int dev) : kind(k), device(dev) {}
  virtual ~Instance() = default;
  // Ends the instance's work (its thread, queued tasks). Called once, by Close.
  virtual void shutdown() = 0;
  const Kind kind;
  const int device;
};

// Registers an instance; returns its handle.
hxVPUInst add_instance(std::shared_ptr<Instance> inst);
// The live instance of that kind behind `h`, or null.
std::shared_ptr<Instance> find_instance(hxVPUInst h, Kind kind);
// Removes it from the table (later calls with the handle are refused).
std::shared_ptr<Instance> remove_instance(hxVPUInst h, Kind kind);

// Frames done per device, read by control 0x100.
struct DeviceCounters {
  std::atomic<uint64_t> decoded{0};
  std::atomic<uint64_t> encoded{0};
  std::atomic<uint64_t> jpeg_decoded{0};
  std::atomic<uint64_t> jpeg_encoded{0};
  std::atomic<uint64_t> power_test{0};  // instances with the power test on
};
DeviceCounters& counters(int device);

// Leak counters (hx_video_testing.h).
struct Leaks {
  std::atomic<int64_t> instances{0};
  std::atomic<int64_t> threads{0};
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> caller_buffers{0};
  std::atomic<int64_t> engine_buffers{0};
  std::atomic<int64_t> queued_tasks{0};
};
Leaks& leaks();

// Test hooks.
double encoder_throttle();
void apply_latency();
// True for the decoded picture the test hook marks damaged (counts every
// picture a decoder makes while a mark is set).
bool damage_hook();
// True where the test hook logs an error on the decoder's codec context
// (counts every picture a decoder makes, and every end of its input, while
// one is set).
bool log_error_hook();

// Opens an exported call: the fault gate; on failure the code is stored as the
// thread's last error and returned (the gate has traced the refusal).
inline hxError_t gate(GatedCall call) {
  if (hxError_t e = hxrt::port::gate(call.name())) return hxrt::port::fail(e);
  return hxSuccess;
}
inline hxError_t done(GatedCall call, int dev, hxError_t e) noexcept {
  if (hxrt::port::trace_on()) hxrt::port::trace(call.name(), dev, 0, e);
  return hxrt::port::fail(e);
}

// Runs the body of the exported call `call` so that no C++ exception leaves
// the engines: an allocation that fails answers hxErrorNoMemory, anything
// else thrown hxErrorUnknown, traced under the call's name and stored as the
// thread's last error.
template <class Body>
hxError_t guarded(GatedCall call, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return done(call, -1, hxErrorNoMemory);
  } catch (...) {
    return done(call, -1, hxErrorUnknown);
  }
}

// Checks that [p, p + bytes) lies inside one live runtime allocation.
hxError_t check_buffer(const void* p, size_t bytes);

// Frames per second over whole-second windows (hxGetPerformanceInfo).
class FpsMeter {
 public:
  void count();
  void read(int32_t& max, int32_t& min, int32_t& avg);

 private:
  std::mutex mu_;
  Clock::time_point start_{}, window_{};
  bool started_ = false;
  uint64_t total_ = 0, in_window_ = 0;
  int32_t max_ = 0, min_ = 0;
  bool have_window_ = false;
};

}  // namespace hxvid
