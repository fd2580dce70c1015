// A small client of the video engine that the engine's tests and its benchmark
// (bench/vpu_standin) share: a decoder fed from a file on a thread of its
// own, drained by the caller with the buffer protocol; an encoder fed raw
// pictures. It uses the engine's public API only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hx_video.h"

namespace vpu_driver {

// Status events and pictures the output callback saw.
struct Events {
  std::mutex mu;
  std::vector<hxVpuFrameInfo> seen;
  std::atomic<int> pictures{0};
  std::atomic<bool> ended{false};
  // Set by the test: the decoder instance, to look at GetFrame from the callback.
  hxVPUInst inst = nullptr;
  std::vector<hxError_t> get_in_callback;
  std::condition_variable cv;  // signalled at every event
  uint64_t count = 0;
  // Waits (bounded) for an event after the `seen`-th.
  void wait_past(uint64_t seen_count) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return count > seen_count; });
  }
  uint64_t events() {
    std::lock_guard<std::mutex> lk(mu);
    return count;
  }
};

inline int record_event(void* p, hxVpuFrameInfo* f) {
  auto* e = static_cast<Events*>(p);
  std::lock_guard<std::mutex> lk(e->mu);
  ++e->count;
  e->cv.notify_all();
  e->seen.push_back(*f);
  if (f->len) ++e->pictures;
  if (f->len == 0 && f->task_status == hxVpuTaskEnd) e->ended = true;
  if (f->len == 0 && (f->task_status & hxVpuTaskPendingForBuffer) && f->task_status != hxVpuTaskEnd && e->inst &&
      e->get_in_callback.empty()) {
    // The first request comes before any picture: GetFrame must already see it.
    hxVpuFrameInfo probe{};
    e->get_in_callback.push_back(hxVpudGetFrame(e->inst, &probe, nullptr));
  }
  return 0;
}

struct DecodeOptions {
  int codec = hxVpuH264;
  int format = hxDecPpPlanarNv12;
  uint32_t pic_num = 0;
  bool engine_owned = false;  // output_dma_copy
  bool hand_buffers = true;   // answer hxErrorNoHbmMemory with a managed buffer
  size_t chunk = 4u << 20;    // bytes per submission
  bool probe_in_callback = false;
  bool keep = true;                           // collect the pictures' bytes (a benchmark does not)
  std::atomic<int>* errors = nullptr;         // set: the error action is registered and counts its calls here
  std::atomic<int>* out_of_memory = nullptr;  // with `errors`: the calls that said out of memory
  size_t room = 0;                            // bytes of pictures to make room for at the start
};

struct ErrorCounts {
  std::atomic<int>* calls;
  std::atomic<int>* out_of_memory;
};

inline int count_error(void* p) {
  const auto* e = static_cast<hxVPUDecodeErrorParameter*>(p);
  const auto* counts = static_cast<const ErrorCounts*>(e->inst);
  counts->calls->fetch_add(1);
  if (counts->out_of_memory && e->err_code == hxErrorNoMemory) counts->out_of_memory->fetch_add(1);
  return 0;
}

// Decodes `data`; returns the pictures' bytes back to back. `status` gets the
// first unexpected result; `frames` the count.
inline std::vector<unsigned char> decode_all(const std::vector<unsigned char>& data, const DecodeOptions& o,
                                             hxError_t& status, int& frames, Events* events = nullptr) {
  std::vector<unsigned char> out;
  out.reserve(o.room);
  status = hxSuccess;
  frames = 0;
  Events local;
  Events& ev = events ? *events : local;
  hxVPUInst inst = nullptr;
  if ((status = hxVpudOpen(&inst)) != hxSuccess) return out;
  if (o.probe_in_callback) ev.inst = inst;
  hxVPUFrameCallback cb{nullptr, nullptr, record_event, &ev};
  ErrorCounts counts{o.errors, o.out_of_memory};
  hxVPUDecodeErrorParameter err{&counts, 0};
  hxVPUSpecialCallback action{hxVPUDecodeErrorCb, count_error, &err};
  if (o.errors && (status = hxVpudCtrl(inst, hxSetActionCallBack, &action)) != hxSuccess) {
    hxVpudClose(inst);
    return out;
  }
  hxVPUDecParameterType cfg{};
  cfg.code_type = o.codec;
  cfg.pp_planar_flag = o.format;
  cfg.pic_num = o.pic_num;
  cfg.padding_pixfmt = hxFormatNone;
  cfg.output_dma_copy = o.engine_owned ? 1 : 0;
  // Configuration first, then the callback (the order the codec pipeline uses).
  if ((status = hxVpudCtrl(inst, hxSetDecAll, &cfg)) != hxSuccess ||
      (status = hxVpudCtrl(inst, hxSetFrameCallback, &cb)) != hxSuccess) {
    hxVpudClose(inst);
    return out;
  }
  std::thread feeder([&] {
    for (size_t off = 0; off < data.size(); off += o.chunk) {
      hxVpuFrameInfo f{};
      f.addr = const_cast<unsigned char*>(data.data() + off);
      f.len = static_cast<uint32_t>(std::min(o.chunk, data.size() - off));
      f.ffmpeg_flags = 1;
      if (hxVpudPutFrame(inst, &f, nullptr) != hxSuccess) return;
    }
    hxVpudCtrl(inst, hxStopCodecWhenFinish, nullptr);
  });
  std::vector<void*> buffers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const uint64_t before = ev.events();
    hxVpuFrameInfo f{};
    const hxError_t e = hxVpudGetFrame(inst, &f, nullptr);
    if (e == hxSuccess && f.len) {
      const auto* p = static_cast<const unsigned char*>(f.addr);
      if (o.keep) out.insert(out.end(), p, p + f.len);
      ++frames;
      if (o.engine_owned || !o.hand_buffers)
        hxVpudCtrl(inst, hxFreeOutputFrame, &f);
      else {  // give the buffer back for a later picture
        hxVpuUserData u{f.addr, f.buff_len, hxVpuDeviceMemory};
        if (hxVpudPutFrame(inst, nullptr, &u) != hxSuccess) hxVpudCtrl(inst, hxFreeOutputFrame, &f);
      }
      continue;
    }
    if (e == hxSuccess && f.task_status == hxVpuTaskEnd) break;
    if (e == hxErrorNoHbmMemory && o.hand_buffers) {
      // With the probe, the first request is answered only once the event's
      // callback has asked GetFrame (bounded): a buffer handed before that
      // leaves the probe no request to see, however early the event came.
      if (o.probe_in_callback && buffers.empty()) {
        std::unique_lock<std::mutex> lk(ev.mu);
        ev.cv.wait_for(lk, std::chrono::seconds(10), [&] { return !ev.get_in_callback.empty(); });
      }
      // A few buffers at once, so the decoder seldom waits for the next one.
      for (int k = 0; k < (buffers.empty() ? 4 : 1); ++k) {
        void* b = nullptr;
        hxMallocManaged(&b, f.buff_len, 1);
        buffers.push_back(b);
        hxVpuUserData u{b, f.buff_len, hxVpuDeviceMemory};
        if (hxError_t h = hxVpudPutFrame(inst, nullptr, &u)) {
          status = h;
          break;
        }
      }
      if (status != hxSuccess) break;
      continue;
    }
    if (e != hxSuccess && e != hxErrorNoHbmMemory) {
      status = e;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      status = hxErrorUnknown;
      break;
    }
    ev.wait_past(before);
  }
  if (status != hxSuccess) hxVpudCtrl(inst, hxStopImmediately, nullptr);
  feeder.join();
  hxVpudClose(inst);
  for (void* b : buffers) hxFree(b);
  return out;
}

// An encoder's configuration for `codec` at w x h pictures of `pixfmt`: 25
// pictures a second, a key picture every 30, 1 Mbit/s over QPs 1 to 51, no
// rate value, pictures in order, no padding; the engine's default preset.
inline hxVPUEncParamterType encoder_config(int codec, uint32_t w, uint32_t h, int pixfmt = hxEncYuv420Planar) {
  hxVPUEncParamterType c{};
  c.code_type = codec;
  c.width = w;
  c.height = h;
  c.pixfmt = static_cast<uint32_t>(pixfmt);
  c.gopsize = 30;
  c.fps_numer = 25;
  c.fps_denom = 1;
  c.bps = 1000000;
  c.qpmin = 1;
  c.qpmax = 51;
  c.rc_val = -127;
  c.frame_order_type = 1;
  c.padding_pixfmt = hxFormatNone;
  return c;
}

// Encodes `count` pictures of `pic` bytes each from `raw` (cycling); returns the
// packets back to back (`sizes` each packet's length).
inline std::vector<unsigned char> encode_all(const std::vector<unsigned char>& raw, size_t pic, int count,
                                             const hxVPUEncParamterType& cfg_in, hxError_t& status,
                                             std::vector<uint32_t>* sizes = nullptr,
                                             std::atomic<int>* released = nullptr) {
  std::vector<unsigned char> out;
  hxVPUInst inst = nullptr;
  if ((status = hxVpueOpen(&inst)) != hxSuccess) return out;
  struct Rel {
    static int cb(void* p, hxVpuFrameInfo*) {
      if (p) static_cast<std::atomic<int>*>(p)->fetch_add(1);
      return 0;
    }
  };
  hxVPUFrameCallback cb{Rel::cb, released, nullptr, nullptr};
  hxVPUEncParamterType cfg = cfg_in;
  if ((status = hxVpueCtrl(inst, hxSetEncAll, &cfg)) != hxSuccess ||
      (status = hxVpueCtrl(inst, hxSetFrameCallback, &cb)) != hxSuccess) {
    hxVpueClose(inst);
    return out;
  }
  void* host = nullptr;
  hxMallocHost(&host, pic, 0);
  const size_t in_file = raw.size() / pic;
  std::thread feeder([&] {
    for (int i = 0; i < count; ++i) {
      std::memcpy(host, raw.data() + (size_t(i) % in_file) * pic, pic);
      hxVpuFrameInfo f{};
      f.addr = host;
      f.len = static_cast<uint32_t>(pic);
      f.mem_type = hxMemMappedHost;
      f.Width = cfg.width;
      f.Height = cfg.height;
      if (hxVpuePutFrame(inst, &f, nullptr) != hxSuccess) return;
    }
    hxVpuFrameInfo end{};
    hxVpuePutFrame(inst, &end, nullptr);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    hxVpuFrameInfo f{};
    const hxError_t e = hxVpueGetFrame(inst, &f, nullptr);
    if (e == hxSuccess && f.len) {
      const auto* p = static_cast<const unsigned char*>(f.addr);
      out.insert(out.end(), p, p + f.len);
      if (sizes) sizes->push_back(f.len);
      hxVpueCtrl(inst, hxFreeOutputFrame, &f);
      continue;
    }
    if (e == hxSuccess) break;  // the end
    if (std::chrono::steady_clock::now() > deadline) {
      status = hxErrorUnknown;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  feeder.join();
  hxVpueClose(inst);
  hxFreeHost(host);
  return out;
}

}  // namespace vpu_driver
