// The instance table, per-device counters, leak counters and test hooks.
#include <thread>
#include <unordered_map>

#include "engine.h"
#include "hx/hx_video_testing.h"

namespace hxvid {
namespace {

// The calls of the video and JPEG engines HX_FAULTS items may name, and the
// controls named by their code ("hxVpudCtrl.14").
const hxcfg::GatedCalls kGatedCalls{kGatedCallNames, kNumberedCallNames};

constexpr int kMaxDevices = 256;

struct Table {
  std::mutex mu;
  std::unordered_map<void*, std::shared_ptr<Instance>> live;
};

Table& table() {
  static Table* t = new Table;  // outlives every instance's last call
  return *t;
}

std::atomic<double> g_throttle{0};
std::atomic<uint32_t> g_latency{0};
// A test hook that fires at the nth place it is asked from the moment it was
// set (0: never).
struct NthHook {
  std::atomic<uint64_t> at{0};
  std::atomic<uint64_t> seen{0};
  bool fire() {
    const uint64_t n = at.load();
    return n != 0 && seen.fetch_add(1) + 1 == n;
  }
  void set(uint64_t nth) {
    at.store(0);
    seen.store(0);
    at.store(nth);
  }
};
NthHook g_damage;  // pictures decoded
NthHook g_log;     // pictures decoded and ends of input

}  // namespace

hxVPUInst add_instance(std::shared_ptr<Instance> inst) {
  void* h = inst.get();
  std::lock_guard<std::mutex> lk(table().mu);
  table().live[h] = std::move(inst);
  leaks().instances.fetch_add(1);
  return h;
}

std::shared_ptr<Instance> find_instance(hxVPUInst h, Kind kind) {
  std::lock_guard<std::mutex> lk(table().mu);
  auto it = table().live.find(h);
  if (it == table().live.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

std::shared_ptr<Instance> remove_instance(hxVPUInst h, Kind kind) {
  std::lock_guard<std::mutex> lk(table().mu);
  auto it = table().live.find(h);
  if (it == table().live.end() || it->second->kind != kind) return nullptr;
  auto inst = std::move(it->second);
  table().live.erase(it);
  leaks().instances.fetch_sub(1);
  return inst;
}

DeviceCounters& counters(int device) {
  // Static storage: the first call may come from an engine thread, where an
  // allocation that fails would end the process.
  static DeviceCounters all[kMaxDevices];
  if (device < 0 || device >= kMaxDevices) device = 0;
  return all[device];
}

Leaks& leaks() {
  static Leaks* l = new Leaks;
  return *l;
}

double encoder_throttle() { return g_throttle.load(); }
void apply_latency() {
  if (uint32_t us = g_latency.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
}
bool damage_hook() { return g_damage.fire(); }
bool log_error_hook() { return g_log.fire(); }

hxError_t check_buffer(const void* p, size_t bytes) {
  if (!p) return hxErrorInvalidValue;
  hxrt::port::Allocation a;
  if (!hxrt::port::find_allocation(p, a)) return hxErrorInvalidValue;
  const uintptr_t off = reinterpret_cast<uintptr_t>(p) - a.base;
  if (bytes > a.size - off) return hxErrorVpuOutOfBounds;
  return hxSuccess;
}

void FpsMeter::count() {
  std::lock_guard<std::mutex> lk(mu_);
  const auto now = Clock::now();
  if (!started_) {
    started_ = true;
    start_ = window_ = now;
  }
  while (now - window_ >= std::chrono::seconds(1)) {
    const int32_t v = static_cast<int32_t>(in_window_);
    if (!have_window_ || v > max_) max_ = v;
    if (!have_window_ || v < min_) min_ = v;
    have_window_ = true;
    in_window_ = 0;
    window_ += std::chrono::seconds(1);
  }
  ++in_window_;
  ++total_;
}

void FpsMeter::read(int32_t& max, int32_t& min, int32_t& avg) {
  std::lock_guard<std::mutex> lk(mu_);
  const double secs = started_ ? std::chrono::duration<double>(Clock::now() - start_).count() : 0.0;
  avg = secs > 0 ? static_cast<int32_t>(static_cast<double>(total_) / secs) : 0;
  // A run shorter than one window reports its average as its only window.
  max = have_window_ ? max_ : avg;
  min = have_window_ ? min_ : avg;
}

}  // namespace hxvid

namespace hx::testing::video {

Outstanding outstanding() {
  auto& l = hxvid::leaks();
  Outstanding o;
  o.instances = l.instances.load();
  o.threads = l.threads.load();
  o.frames = l.frames.load();
  o.caller_buffers = l.caller_buffers.load();
  o.engine_buffers = l.engine_buffers.load();
  o.queued_tasks = l.queued_tasks.load();
  return o;
}

void set_encoder_throttle(double fps) { hxvid::g_throttle.store(fps > 0 ? fps : 0); }
void set_latency(uint32_t micros) { hxvid::g_latency.store(micros); }
void damage_picture(uint64_t nth) { hxvid::g_damage.set(nth); }
void log_codec_error(uint64_t nth) { hxvid::g_log.set(nth); }
void reset_hooks() {
  set_encoder_throttle(0);
  set_latency(0);
  damage_picture(0);
  log_codec_error(0);
}

}  // namespace hx::testing::video
