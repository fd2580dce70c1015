// The channel's output threads and its rate thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "video_stress.h"

namespace {

using std::chrono::milliseconds;

// Bounded wait used for every "wait once, then re-check" of the threads: a
// wake-up without work is harmless, a lost one costs at most this long.
constexpr milliseconds kWaitSlice{50};

bool writes_output() { return !g_video.stress_flag && !g_video.no_output_file_flag; }

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Writes the bytes to the channel's output file; a write that fails (a full
// disk, a file size limit) loses them and fails the run.
void write_all(VpuPipelineStress* h, const void* p, size_t len) {
  const char* c = static_cast<const char*>(p);
  while (len > 0) {
    const ssize_t n = write(h->fp_w.load(), c, len);
    if (n <= 0) {
      perror("write error\n");
      h->output_failed = true;
      return;
    }
    c += n;
    len -= static_cast<size_t>(n);
  }
}

// Closes the output file and checks it holds something.
void close_and_check(VpuPipelineStress* h) {
  const int fd = h->fp_w.exchange(-1);
  if (fd >= 0) close(fd);
  struct stat st {};
  const long long size = stat(h->file_output, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (size == 0 && !h->setup_failed.load()) {
    std::printf("channel %d: output file %s is empty\n", h->case_id, h->file_output);
    h->output_failed = true;
  }
  if (size == 0 || h->setup_failed.load()) unlink(h->file_output);  // a failed channel leaves no file behind
}

void wait_decoder_frame(VpuPipelineStress* h, bool count_buffers) {
  std::unique_lock<std::recursive_mutex> lk(h->vpud_mutex_frame);
  if (h->decode_status.load() & CODEC_PROCESS_STOPPED) {
    lk.unlock();
    sleep_ms(10);
    return;
  }
  if (h->vpud_ready_frame_num.load() == h->vpud_handled_frame_num.load() &&
      (!count_buffers || h->vpud_request_userbuffer_num.load() == h->vpud_handled_userbuffer_num.load()))
    h->vpud_condition_frame.wait_for(lk, kWaitSlice);
}

void wait_encoder_packet(VpuPipelineStress* h, milliseconds slice = kWaitSlice) {
  std::unique_lock<std::recursive_mutex> lk(h->vpue_mutex_frame);
  if (h->encode_status.load() & CODEC_PROCESS_STOPPED) {
    lk.unlock();
    sleep_ms(10);
    return;
  }
  if (h->vpue_ready_frame_num.load() == h->vpue_handled_frame_num.load()) h->vpue_condition_frame.wait_for(lk, slice);
}

void wait_status(std::atomic<uint32_t>& status, uint32_t bit) {
  while ((status.load() & bit) == 0) sleep_ms(10);
}

// Fails the channel: says why (once), ends its decoder at once (which also
// releases a submit thread waiting for room) and stops its other threads.
void fail_channel(VpuPipelineStress* h, const std::string& why) {
  report_channel_failure(h, why);
  hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
}

// The same with a printf-like reason, allocating nothing (memory that
// cannot be had).
__attribute__((format(printf, 2, 3))) void fail_channelf(VpuPipelineStress* h, const char* format, ...) {
  char why[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, sizeof why, format, args);
  va_end(args);
  report_channel_failuref(h, "%s", why);
  hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
}

// A request that ends an instance's input is asked again while the engine
// refuses it: at most kEndTries times, kEndGap apart.
constexpr int kEndTries = 100;
constexpr int kEndGap = 10;  // ms

bool end_taken(hxError_t e) { return e == hxSuccess || e == hxErrorVpuTaskEnded; }

// Repeats a request that ends an instance's input until the engine takes it
// (or the task has ended); false, after a line, when it never does.
template <typename Call>
bool until_taken(VpuPipelineStress* h, const char* call, Call request) {
  hxError_t e = hxSuccess;
  for (int k = 0; k < kEndTries; ++k, sleep_ms(kEndGap))
    if (end_taken(e = request())) return true;
  report_channel_failuref(h, "%s failed with error %d", call, static_cast<int>(e));
  return false;
}

// The same bound for a request asked from a loop that goes on draining the
// instance meanwhile: each pass asks when a try is due.
class EndRequest {
 public:
  // Asks when due; false once the engine refused kEndTries times (the
  // channel then failed with a line naming the call).
  template <typename Call>
  bool ask(VpuPipelineStress* h, const char* call, Call request) {
    const int64_t now = steady_ms();
    if (now < next_ms_) return true;
    const hxError_t e = request();
    if (end_taken(e)) {
      refused_ = 0;
      taken_ = true;
      return true;
    }
    if (++refused_ < kEndTries) {
      next_ms_ = now + kEndGap;
      return true;
    }
    report_channel_failuref(h, "%s failed with error %d", call, static_cast<int>(e));
    return false;
  }
  bool taken() const { return taken_; }
  // Refused at its last try: the next is due within kEndGap.
  bool refused() const { return refused_ > 0; }

 private:
  int refused_ = 0;  // refusals in a row
  int64_t next_ms_ = 0;
  bool taken_ = false;
};

// Hands the decoder an output buffer of at least `len` bytes; false when the
// decoder ended while every slot was busy, or no buffer could be had (the
// channel then fails). A hand-over the decoder refuses frees the slot again:
// the decoder asks once more.
bool supply_buffer(VpuPipelineStress* h, uint32_t len) {
  const DecoderOutputSlots::Acquired got =
      h->hbm_slots.acquire(len, h->pinned_output(), h->decode_status, CODEC_PROCESS_STOPPED);
  if (got.slot < 0) {
    if (got.call != nullptr) fail_channelf(h, "%s failed with error %d", got.call, static_cast<int>(got.error));
    return false;
  }
  hxVpuUserData u{got.buffer, len,
                  h->vpud_input_format == hxVpuJpeg ? uint32_t(hxVpuDeviceMemory) : uint32_t(hxVpuHostMemory)};
  if (const hxError_t e = hxVpudPutFrame(h->vpud_inst, nullptr, &u)) {
    h->refused_handover = e;  // named if the decoder then goes on without the channel's buffers
    h->hbm_slots.release(got.slot);
  }
  std::lock_guard<std::recursive_mutex> lk(h->vpud_mutex_frame);
  ++h->vpud_handled_userbuffer_num;
  return true;
}

// A decoded frame in none of the channel's output buffers goes back to the
// decoder, and the channel fails.
void foreign_frame(VpuPipelineStress* h, hxVpuFrameInfo& f) {
  char why[160];
  const int refused = h->refused_handover.load();
  const int n = std::snprintf(why, sizeof why, "decoded frame %p is in none of its output buffers", f.addr);
  if (refused != 0)
    std::snprintf(why + n, sizeof why - n, " (hxVpudPutFrame refused an output buffer with error %d)", refused);
  hxVpudCtrl(h->vpud_inst, hxFreeOutputFrame, &f);
  fail_channelf(h, "%s", why);
}

// False (and the channel failed) when the encoder refuses the pictures.
bool configure_pipeline_encoder(VpuPipelineStress* h, const hxVpuFrameInfo& f) {
  hxVPUEncParamterType c{};
  c.code_type = g_video.vpue_output_format;
  c.width = f.Width;
  c.height = f.Height;
  c.pixfmt = static_cast<uint32_t>(f.PixelFormat);
  c.qpmax = static_cast<uint32_t>(-127);
  c.rc_val = -127;
  c.frame_order_type = 1;
  c.padding_pixfmt = g_video.padding_flag ? hxFormatNV12 : hxFormatNone;
  h->cfg = c;
  hxVPUFrameCallback cb{inframecb, &h->vpue_callback_param, Outframecb, &h->vpue_callback_param};
  int32_t sync = g_video.nsync;
  bool ok = setup_call_ok(h, "hxVpueCtrl(hxSetFrameCallback)", hxVpueCtrl(h->vpue_inst, hxSetFrameCallback, &cb));
  if (ok) set_encoder_error_action(h);
  ok = ok && setup_call_ok(h, "hxVpueCtrl(hxCodecSync)", hxVpueCtrl(h->vpue_inst, hxCodecSync, &sync));
  if (ok) std::printf("------------hxVpueCtrl synce %d\n", g_video.nsync);
  ok = ok && set_encoder_all(h);
  if (!ok) {
    hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);  // the decoder's frames have nowhere to go
    return false;
  }
  if (f.len > h->vpud_packet_size) h->vpud_packet_size = f.len;
  h->encode_status.fetch_or(CODEC_INPUT_FRAME_RUNNING);
  return true;
}

// Marks the end of the encoder's input: an empty frame (asynchronous) or
// hxStopCodecWhenFinish (synchronous).
hxError_t end_encoder_input(VpuPipelineStress* h) {
  if (g_video.nsync == 0) {
    hxVpuFrameInfo empty{};
    return hxVpuePutFrame(h->vpue_inst, &empty, nullptr);
  }
  return hxVpueCtrl(h->vpue_inst, hxStopCodecWhenFinish, nullptr);
}

// Decoder output of modes 0 and 2.
void decoder_output(VpuPipelineStress* h) {
  const bool pipeline = g_video.test_mode == TEST_VPUD_VPUE_PIPELINE;
  bool stop_sent = false, first = true, encoder_ok = false;
  for (;;) {
    wait_decoder_frame(h, true);
    hxVpuFrameInfo f{};
    hxError_t e;
    while ((e = hxVpudGetFrame(h->vpud_inst, &f, nullptr)) == hxSuccess && f.len > 0) {
      if (first && g_video.padding_flag) {
        std::printf("get frame:h[%d]w[%d]line_size:[%d][%d][%d]\n", f.Height, f.Width, f.line_size[0], f.line_size[1],
                    f.line_size[2]);
        std::printf("frame info:len:[%d]stride:[%d][%d][%d]\n", f.len, f.stride[0], f.stride[1], f.stride[2]);
      }
      const int32_t n = ++h->vpud_handled_frame_num;
      if (pipeline) {
        if (first) encoder_ok = configure_pipeline_encoder(h, f);
        const int slot = h->hbm_slots.pass_to_encoder(f.addr);
        if (slot < 0) {
          foreign_frame(h, f);
        } else if (!encoder_ok) {
          h->hbm_slots.release(slot);  // the encoder never opened: nothing takes the frame
        } else {
          hxVpuFrameInfo in{};
          in.addr = f.addr;
          in.len = f.len;
          in.PixelFormat = f.PixelFormat;
          std::memcpy(in.data, f.data, sizeof in.data);
          std::memcpy(in.line_size, f.line_size, sizeof in.line_size);
          std::memcpy(in.stride, f.stride, sizeof in.stride);
          in.mem_type = hxMemDevice;
          if (const hxError_t put = hxVpuePutFrame(h->vpue_inst, &in, nullptr)) {
            // Refused (a picture of another size than the encoder's): no input
            // callback will give the buffer back.
            h->hbm_slots.release(slot);
            encoder_ok = false;
            fail_channelf(h, "the encoder refuses decoded frame %d of %dx%d (hxVpuePutFrame failed with error %d)", n,
                          f.Width, f.Height, static_cast<int>(put));
          }
        }
      } else {
        const uint32_t skip = g_video.skip_output_frame_num;
        if (skip != 0 && n % skip == 0 && writes_output()) write_all(h, f.addr, f.len);
        if (!h->hbm_slots.release(f.addr)) foreign_frame(h, f);
      }
      first = false;
      f = hxVpuFrameInfo{};
    }
    if (!stop_sent && (h->decode_status.load() & CODEC_INPUT_FRAME_STOPPED))
      stop_sent = hxVpudCtrl(h->vpud_inst, hxStopCodecWhenFinish, nullptr) == hxSuccess;  // else asked again
    if (f.task_status == hxVpuTaskEnd || (f.task_status & hxVpuTaskStartStopImmediately)) return;
    if (e == hxErrorNoHbmMemory && !supply_buffer(h, f.buff_len)) continue;
  }
}

// The forwarding buffer of mode 3: the packets the encoder gives, copied for
// the decoder.
struct Forward {
  ~Forward() { std::free(data); }
  unsigned char* data = nullptr;
  uint32_t size = 0;
};

// Encoder output of modes 1 and 3.
void encoder_output(VpuPipelineStress* h) {
  const bool pipeline = g_video.test_mode == TEST_VPUE_VPUD_PIPELINE;
  Forward forward;
  bool forwarding = pipeline;  // false once no buffer could be had
  if (pipeline) {
    forward.size = h->vpud_packet_size.load();
    forward.data = static_cast<unsigned char*>(std::malloc(forward.size));
    if (forward.data == nullptr) {
      forwarding = false;
      fail_channelf(h, "cannot allocate %u bytes to forward packets", forward.size);
    }
  }
  // Asynchronous mode marks the end of input once, synchronous mode asks for
  // it again on every pass; either is asked again while refused, within a bound.
  EndRequest end;
  bool ask_end = true;
  const char* end_call = g_video.nsync == 0 ? "hxVpuePutFrame(end of input)" : "hxVpueCtrl(hxStopCodecWhenFinish)";
  for (;;) {
    // A refused end is asked again kEndGap apart, not a wait slice apart.
    wait_encoder_packet(h, ask_end && end.refused() ? milliseconds(kEndGap) : kWaitSlice);
    hxVpuFrameInfo f{};
    hxError_t e;
    while ((e = hxVpueGetFrame(h->vpue_inst, &f, nullptr)) == hxSuccess && f.len > 0) {
      ++h->vpue_handled_frame_num;
      if (forwarding && f.len > forward.size) {
        void* grown = std::realloc(forward.data, f.len);
        if (grown == nullptr) {
          forwarding = false;
          fail_channelf(h, "cannot allocate %u bytes to forward packets", f.len);
        } else {
          forward.data = static_cast<unsigned char*>(grown);
          forward.size = f.len;
          h->vpud_packet_size = f.len;
        }
      }
      if (forwarding) {
        std::memcpy(forward.data, f.addr, f.len);
        hxVpuFrameInfo p{};
        p.addr = forward.data;
        p.len = f.len;
        report_refused_input(h, "hxVpudPutFrame", "packet", h->vpue_handled_frame_num.load(),
                             hxVpudPutFrame(h->vpud_inst, &p, nullptr));
      } else if (!pipeline && writes_output()) {
        write_all(h, f.addr, f.len);
      }
      hxVpueCtrl(h->vpue_inst, hxFreeOutputFrame, &f);
      f = hxVpuFrameInfo{};
    }
    if (ask_end && (h->encode_status.load() & CODEC_INPUT_FRAME_STOPPED)) {
      if (!end.ask(h, end_call, [h] { return end_encoder_input(h); })) {
        // The engine never took the end: the encoder is stopped instead, and
        // its end event ends the loop (at once when even that is refused).
        ask_end = false;
        if (hxVpueCtrl(h->vpue_inst, hxStopImmediately, nullptr) != hxSuccess) return;
      } else if (g_video.nsync == 0 && end.taken()) {
        ask_end = false;
      }
    }
    if (e == hxSuccess) return;  // no data with a zero result: the end
  }
}

// Writes a decoded frame of mode 3 through the channel's copy buffers, made at
// the first frame's length; a buffer or copy that fails fails the channel.
void write_copied_frame(VpuPipelineStress* h, const hxVpuFrameInfo& f, uint32_t& copy_size) {
  if (h->normal_sys_mem_for_vpud == nullptr) {
    copy_size = f.len;
    if (const hxError_t e = hxMallocHost(&h->mapped_sys_mem_for_vpud, copy_size, 0)) {
      h->mapped_sys_mem_for_vpud = nullptr;
      fail_channelf(h, "hxMallocHost failed with error %d", static_cast<int>(e));
      return;
    }
    h->normal_sys_mem_for_vpud = std::malloc(copy_size);
    if (h->normal_sys_mem_for_vpud == nullptr) {  // both or neither: a later frame starts afresh
      hxFreeHost(h->mapped_sys_mem_for_vpud);
      h->mapped_sys_mem_for_vpud = nullptr;
      fail_channelf(h, "cannot allocate %u bytes for its output", copy_size);
      return;
    }
  }
  const uint32_t len = std::min(copy_size, f.len);
  const void* src = f.addr;
  if (f.mem_type != hxMemHost) {
    const char* call = "hxMemcpyAsync";
    hxError_t e = hxMemcpyAsync(h->mapped_sys_mem_for_vpud, f.addr, len, hxMemcpyDeviceToHost, h->stream);
    if (e == hxSuccess) call = "hxStreamSynchronize", e = hxStreamSynchronize(h->stream);
    if (e != hxSuccess) {  // the pinned buffer holds no such frame: nothing is written
      fail_channel(h, failed_call(call, e));
      return;
    }
    src = h->mapped_sys_mem_for_vpud;
  }
  std::memcpy(h->normal_sys_mem_for_vpud, src, len);
  const ssize_t w = write(h->fp_w.load(), h->normal_sys_mem_for_vpud, copy_size);
  if (w != static_cast<ssize_t>(copy_size)) {
    std::printf("write error[%d][%p][%d]\n", h->fp_w.load(), h->normal_sys_mem_for_vpud, copy_size);
    h->output_failed = true;
  }
}

// The far instance's output in the two pipeline modes: decoded frames of
// mode 3 written, packets of mode 2 written, until the instance ends.
void drain_far_instance(VpuPipelineStress* h) {
  if (g_video.test_mode == TEST_VPUE_VPUD_PIPELINE) {
    uint32_t copy_size = 0;
    for (bool done = false; !done;) {
      wait_decoder_frame(h, false);
      hxVpuFrameInfo f{};
      while (hxVpudGetFrame(h->vpud_inst, &f, nullptr) == hxSuccess && f.len > 0) {
        const int32_t n = ++h->vpud_handled_frame_num;
        const uint32_t skip = g_video.skip_output_frame_num;
        if (skip != 0 && n % skip == 0 && writes_output()) write_copied_frame(h, f, copy_size);
        hxVpudCtrl(h->vpud_inst, hxFreeOutputFrame, &f);
        f = hxVpuFrameInfo{};
      }
      done = f.task_status == hxVpuTaskEnd || (f.task_status & hxVpuTaskStartStopImmediately);
    }
  } else {
    for (;;) {
      wait_encoder_packet(h);
      hxVpuFrameInfo f{};
      const hxError_t e = hxVpueGetFrame(h->vpue_inst, &f, nullptr);
      if (e != hxSuccess) {
        // An encoder never configured (no decoded frame) has nothing to end.
        if ((h->decode_status.load() & CODEC_OUT_FRAME_STOPPED) &&
            !(h->encode_status.load() & CODEC_INPUT_FRAME_RUNNING))
          break;
        continue;
      }
      if (f.len == 0) break;
      ++h->vpue_handled_frame_num;
      if (writes_output()) write_all(h, f.addr, f.len);
      hxVpueCtrl(h->vpue_inst, hxFreeOutputFrame, &f);
    }
  }
}

// Ends both instances of a failed channel at once; their end events end the
// loops that drain them.
void stop_instances(VpuPipelineStress* h) {
  if (h->vpud_inst != nullptr) hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
  if (h->vpue_inst != nullptr) hxVpueCtrl(h->vpue_inst, hxStopImmediately, nullptr);
}

// Reads the instance's rates; prints them when `who` is given (a refused
// read is said rather than printed as rates of 0).
void print_perf(const char* who, int id, hxVPUInst inst, bool encoder) {
  hxVPUFpsPerfInfo p{};
  const hxError_t e = encoder ? hxVpueCtrl(inst, hxGetPerformanceInfo, &p) : hxVpudCtrl(inst, hxGetPerformanceInfo, &p);
  if (who == nullptr) return;
  if (e != hxSuccess) {
    std::printf("%s[%d], %s(hxGetPerformanceInfo) failed with error %d\n", who, id,
                encoder ? "hxVpueCtrl" : "hxVpudCtrl", static_cast<int>(e));
    return;
  }
  std::printf("%s[%d], [out fps] max:%d, min:%d, average:%d, [in fps] max:%d, min:%d, average:%d\n", who, id,
              p.out_fps_max, p.out_fps_min, p.out_fps_avg, p.in_fps_max, p.in_fps_min, p.in_fps_avg);
}

}  // namespace

void VpuPipelineStress::receThread(VpuPipelineStress* h) {
  if (!select_channel_device(h)) hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
  const test_mode_t m = g_video.test_mode;
  if (writes_output()) {
    const int fd = open(h->file_output, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) std::printf("Unable to open fp_w\n");
    h->fp_w = fd;
  }
  try {
    if (m == TEST_ONLY_VPUD || m == TEST_VPUD_VPUE_PIPELINE)
      decoder_output(h);
    else
      encoder_output(h);
  } catch (const std::exception& e) {  // no memory left: the channel's instances end at once
    channel_thread_failed(h, "output", e);
    stop_instances(h);
  }

  switch (m) {
    case TEST_ONLY_VPUE:
      free_raw_frames(h);
      print_perf(nullptr, h->case_id, h->vpue_inst, true);
      hxVpueClose(h->vpue_inst);
      h->vpue_inst = nullptr;
      break;
    case TEST_ONLY_VPUD:
      wait_status(h->decode_status, CODEC_INPUT_FRAME_STOPPED);
      print_perf(nullptr, h->case_id, h->vpud_inst, false);
      hxVpudClose(h->vpud_inst);
      h->vpud_inst = nullptr;
      break;
    case TEST_VPUD_VPUE_PIPELINE:
      if ((h->encode_status.load() & CODEC_INPUT_FRAME_RUNNING) &&
          !until_taken(h, g_video.nsync == 0 ? "hxVpuePutFrame(end of input)" : "hxVpueCtrl(hxStopCodecWhenFinish)",
                       [h] { return end_encoder_input(h); }))
        hxVpueCtrl(h->vpue_inst, hxStopImmediately, nullptr);
      break;
    case TEST_VPUE_VPUD_PIPELINE:
      if (!until_taken(h, "hxVpudCtrl(hxStopCodecWhenFinish)",
                       [h] { return hxVpudCtrl(h->vpud_inst, hxStopCodecWhenFinish, nullptr); }))
        hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
      break;
  }
  if ((m == TEST_ONLY_VPUD || m == TEST_ONLY_VPUE) && writes_output()) close_and_check(h);
  h->decode_status.fetch_or(CODEC_OUT_FRAME_STOPPED);
}

void VpuPipelineStress::waitThread(VpuPipelineStress* h) {
  if (!select_channel_device(h)) hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
  try {
    drain_far_instance(h);
  } catch (const std::exception& e) {  // no memory left: the channel's instances end at once
    channel_thread_failed(h, "second output", e);
    stop_instances(h);
  }
  // The other threads of the channel are done with the instances first.
  wait_status(h->decode_status, CODEC_OUT_FRAME_STOPPED);
  if (g_video.test_mode == TEST_VPUD_VPUE_PIPELINE) wait_status(h->decode_status, CODEC_INPUT_FRAME_STOPPED);
  free_raw_frames(h);
  print_perf("vpud", h->case_id, h->vpud_inst, false);
  hxVpudClose(h->vpud_inst);
  h->vpud_inst = nullptr;
  print_perf("vpue", h->case_id, h->vpue_inst, true);
  hxVpueClose(h->vpue_inst);
  h->vpue_inst = nullptr;
  if (h->mapped_sys_mem_for_vpud != nullptr) hxFreeHost(h->mapped_sys_mem_for_vpud);
  std::free(h->normal_sys_mem_for_vpud);
  h->mapped_sys_mem_for_vpud = h->normal_sys_mem_for_vpud = nullptr;
  if (writes_output()) close_and_check(h);
}

namespace {

// The rate thread's samples over its own instances until the channel ends.
void print_rates(VpuPipelineStress* h, hxVPUInst& dec, hxVPUInst& enc) {
  // Without instances of its own the thread has no rates to give: the channel fails.
  if (!select_channel_device(h) || !setup_call_ok(h, "hxVpudOpen", hxVpudOpen(&dec)) ||
      !setup_call_ok(h, "hxVpueOpen", hxVpueOpen(&enc)))
    return;
  bool counter_said = false;
  const test_mode_t m = g_video.test_mode;
  const bool want_dec = m != TEST_ONLY_VPUE, want_enc = m != TEST_ONLY_VPUD;
  int samples = 0;
  uint64_t prev_dec = 0, prev_enc = 0;
  int64_t prev_ms = 0;
  for (;;) {
    {
      // A second, in slices so a stop is seen; the end of the channel wakes it at once.
      std::unique_lock<std::mutex> lk(h->fps_mutex);
      for (int k = 0; k < 20 && !h->fps_end.load() && h->force_stop_flag.load() == 0; ++k)
        h->fps_wake.wait_for(lk, kWaitSlice, [h] { return h->fps_end.load(); });
    }
    if (h->force_stop_flag.load() != 0 || h->fps_end.load() ||
        ((h->decode_status.load() | h->encode_status.load()) & CODEC_PROCESS_STOPPED)) {
      std::printf("\r");
      std::fflush(stdout);
      return;
    }
    if (!g_video.no_task_flag) {
      const bool dr = h->vpud_ready_frame_num.load() > 0, er = h->vpue_ready_frame_num.load() > 0;
      const bool ready = m == TEST_ONLY_VPUD ? dr : m == TEST_ONLY_VPUE ? er : dr && er;
      if (!ready) continue;
    }
    uint64_t d = 1, e = 1;
    const hxError_t de = want_dec ? hxVpudCtrl(dec, hxGetFrameCounter, &d) : hxSuccess;
    const hxError_t ee = want_enc ? hxVpueCtrl(enc, hxGetFrameCounter, &e) : hxSuccess;
    if (de != hxSuccess || ee != hxSuccess) {  // no count: this second gives no rate (the next spans two)
      if (!counter_said)
        std::printf("channel %d: %s(hxGetFrameCounter) failed with error %d, a rate skipped\n", h->case_id,
                    de != hxSuccess ? "hxVpudCtrl" : "hxVpueCtrl", static_cast<int>(de != hxSuccess ? de : ee));
      counter_said = true;
      continue;
    }
    const int64_t now = steady_ms();
    if (++samples >= 3 && (show_fps_flag.load() || g_video.no_task_flag)) {
      const int64_t dt = now - prev_ms;
      const int rd = dt > 0 ? static_cast<int>(static_cast<int64_t>(d - prev_dec) * 1000 / dt) : 0;
      const int re = dt > 0 ? static_cast<int>(static_cast<int64_t>(e - prev_enc) * 1000 / dt) : 0;
      if (want_dec && want_enc)
        std::printf("fps: [vpud %d ][vpue %d ]   \n", rd, re);
      else
        std::printf("fps: %d                   \n", want_dec ? rd : re);
      std::fflush(stdout);
    }
    prev_dec = d, prev_enc = e, prev_ms = now;
  }
}

}  // namespace

void VpuPipelineStress::timer_thread(VpuPipelineStress* h) {
  hxVPUInst dec = nullptr, enc = nullptr;
  try {
    print_rates(h, dec, enc);
  } catch (const std::exception& e) {
    channel_thread_failed(h, "rate", e);
  }
  if (dec != nullptr) hxVpudClose(dec);
  if (enc != nullptr) hxVpueClose(enc);
}
