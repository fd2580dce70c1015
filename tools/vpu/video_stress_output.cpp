// The channel's output threads and its rate thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

void wait_encoder_packet(VpuPipelineStress* h) {
  std::unique_lock<std::recursive_mutex> lk(h->vpue_mutex_frame);
  if (h->encode_status.load() & CODEC_PROCESS_STOPPED) {
    lk.unlock();
    sleep_ms(10);
    return;
  }
  if (h->vpue_ready_frame_num.load() == h->vpue_handled_frame_num.load())
    h->vpue_condition_frame.wait_for(lk, kWaitSlice);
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

// Repeats a request that ends an instance's input until the engine takes it
// (or the task has ended); false, after a line, when it never does.
template <typename Call>
bool until_taken(VpuPipelineStress* h, const char* call, Call request) {
  hxError_t e = hxSuccess;
  for (int k = 0; k < 100; ++k, sleep_ms(10))
    if ((e = request()) == hxSuccess || e == hxErrorVpuTaskEnded) return true;
  report_channel_failure(h, failed_call(call, e));
  return false;
}

// Hands the decoder an output buffer of at least `len` bytes; false when the
// decoder ended while every slot was busy, or no buffer could be had (the
// channel then fails). A hand-over the decoder refuses frees the slot again:
// the decoder asks once more.
bool supply_buffer(VpuPipelineStress* h, uint32_t len) {
  void* buf = nullptr;
  int slot = -1;
  {
    std::unique_lock<std::recursive_mutex> lk(h->vpud_user_buffer_mutex);
    for (;;) {
      for (int k = 0; k < kOutSlots && slot < 0; ++k)
        if (h->hbm_for_vpud_flag[k] == 0) slot = k;
      if (slot >= 0) break;
      if (h->decode_status.load() & CODEC_PROCESS_STOPPED) return false;
      h->vpud_condition_user_buffer.wait_for(lk, kWaitSlice);
    }
    h->hbm_for_vpud_flag[slot] = 1;
    h->hbm_in_vpud_or_vpue_flag[slot] = 5;
    if (h->hbm_for_vpud[slot] != nullptr && h->hbm_len[slot] < len) {  // too small for this request
      h->pinned_output() ? hxFreeHost(h->hbm_for_vpud[slot]) : hxFree(h->hbm_for_vpud[slot]);
      h->hbm_for_vpud[slot] = nullptr;
    }
    if (h->hbm_for_vpud[slot] == nullptr) {
      const bool pinned = h->pinned_output();
      const hxError_t e =
          pinned ? hxMallocHost(&h->hbm_for_vpud[slot], len, 0) : hxMallocManaged(&h->hbm_for_vpud[slot], len, 1);
      if (e != hxSuccess) {
        h->hbm_for_vpud[slot] = nullptr;
        h->hbm_for_vpud_flag[slot] = 0;
        h->hbm_in_vpud_or_vpue_flag[slot] = 0;
        lk.unlock();
        fail_channel(h, failed_call(pinned ? "hxMallocHost" : "hxMallocManaged", e));
        return false;
      }
      h->hbm_len[slot] = len;
    }
    ++h->user_buffer_count_in_vpud;
    buf = h->hbm_for_vpud[slot];
  }
  hxVpuUserData u{buf, len,
                  h->vpud_input_format == hxVpuJpeg ? uint32_t(hxVpuDeviceMemory) : uint32_t(hxVpuHostMemory)};
  if (const hxError_t e = hxVpudPutFrame(h->vpud_inst, nullptr, &u)) {
    h->refused_handover = e;  // named if the decoder then goes on without the channel's buffers
    std::lock_guard<std::recursive_mutex> lk(h->vpud_user_buffer_mutex);
    h->hbm_for_vpud_flag[slot] = 0;
    h->hbm_in_vpud_or_vpue_flag[slot] = 0;
    --h->user_buffer_count_in_vpud;
    h->vpud_condition_user_buffer.notify_one();
  }
  std::lock_guard<std::recursive_mutex> lk(h->vpud_mutex_frame);
  ++h->vpud_handled_userbuffer_num;
  return true;
}

// The slot holding `addr`, or -1 when none does.
int slot_of(VpuPipelineStress* h, void* addr) {
  for (int k = 0; k < kOutSlots; ++k)
    if (h->hbm_for_vpud[k] == addr) return k;
  return -1;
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
  fail_channel(h, why);
}

// Gives a slot that the encoder did not take back to the channel.
void release_slot(VpuPipelineStress* h, int slot) {
  std::lock_guard<std::recursive_mutex> lk(h->vpud_user_buffer_mutex);
  h->hbm_for_vpud_flag[slot] = 0;
  h->hbm_in_vpud_or_vpue_flag[slot] = 0;
  --h->user_buffer_count_in_vpue;
  h->vpud_condition_user_buffer.notify_one();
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
  bool ok = setup_call_ok(h, "hxVpueCtrl(hxSetFrameCallback)", hxVpueCtrl(h->vpue_inst, hxSetFrameCallback, &cb)) &&
            setup_call_ok(h, "hxVpueCtrl(hxCodecSync)", hxVpueCtrl(h->vpue_inst, hxCodecSync, &sync));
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
        int slot;
        {
          std::lock_guard<std::recursive_mutex> lk(h->vpud_user_buffer_mutex);
          slot = slot_of(h, f.addr);
          if (slot >= 0) {
            h->hbm_in_vpud_or_vpue_flag[slot] = 6;
            --h->user_buffer_count_in_vpud;
            ++h->user_buffer_count_in_vpue;
          }
        }
        if (slot < 0) {
          foreign_frame(h, f);
        } else if (!encoder_ok) {
          release_slot(h, slot);  // the encoder never opened: nothing takes the frame
        } else {
          hxVpuFrameInfo in{};
          in.addr = f.addr;
          in.len = f.len;
          in.PixelFormat = f.PixelFormat;
          std::memcpy(in.data, f.data, sizeof in.data);
          std::memcpy(in.line_size, f.line_size, sizeof in.line_size);
          std::memcpy(in.stride, f.stride, sizeof in.stride);
          in.mem_type = hxMemDevice;
          if (const hxError_t e = hxVpuePutFrame(h->vpue_inst, &in, nullptr)) {
            // Refused (a picture of another size than the encoder's): no input
            // callback will give the buffer back.
            release_slot(h, slot);
            encoder_ok = false;
            fail_channel(h, "the encoder refuses decoded frame " + std::to_string(n) + " of " +
                                std::to_string(f.Width) + "x" + std::to_string(f.Height) + " (" +
                                failed_call("hxVpuePutFrame", e) + ")");
          }
        }
      } else {
        const uint32_t skip = g_video.skip_output_frame_num;
        if (skip != 0 && n % skip == 0 && writes_output()) write_all(h, f.addr, f.len);
        std::unique_lock<std::recursive_mutex> lk(h->vpud_user_buffer_mutex);
        const int slot = slot_of(h, f.addr);
        if (slot >= 0) {
          h->hbm_for_vpud_flag[slot] = 0;
          h->hbm_in_vpud_or_vpue_flag[slot] = 0;
          --h->user_buffer_count_in_vpud;
          h->vpud_condition_user_buffer.notify_one();
        } else {
          lk.unlock();
          foreign_frame(h, f);
        }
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

// Encoder output of modes 1 and 3.
void encoder_output(VpuPipelineStress* h) {
  const bool pipeline = g_video.test_mode == TEST_VPUE_VPUD_PIPELINE;
  std::vector<unsigned char> forward(pipeline ? h->vpud_packet_size.load() : 0);
  bool end_sent = false;
  for (;;) {
    wait_encoder_packet(h);
    hxVpuFrameInfo f{};
    hxError_t e;
    while ((e = hxVpueGetFrame(h->vpue_inst, &f, nullptr)) == hxSuccess && f.len > 0) {
      ++h->vpue_handled_frame_num;
      if (pipeline) {
        if (f.len > forward.size()) {
          h->vpud_packet_size = f.len;
          forward.resize(f.len);
        }
        std::memcpy(forward.data(), f.addr, f.len);
        hxVpuFrameInfo p{};
        p.addr = forward.data();
        p.len = f.len;
        report_refused_input(h, "hxVpudPutFrame", "packet", h->vpue_handled_frame_num.load(),
                             hxVpudPutFrame(h->vpud_inst, &p, nullptr));
      } else if (writes_output()) {
        write_all(h, f.addr, f.len);
      }
      hxVpueCtrl(h->vpue_inst, hxFreeOutputFrame, &f);
      f = hxVpuFrameInfo{};
    }
    if (h->encode_status.load() & CODEC_INPUT_FRAME_STOPPED) {
      if (g_video.nsync == 0) {
        if (!end_sent) end_sent = end_encoder_input(h) == hxSuccess;  // else marked again
      } else {
        hxVpueCtrl(h->vpue_inst, hxStopCodecWhenFinish, nullptr);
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
      fail_channel(h, failed_call("hxMallocHost", e));
      return;
    }
    h->normal_sys_mem_for_vpud = std::malloc(copy_size);
    if (h->normal_sys_mem_for_vpud == nullptr) {
      fail_channel(h, "cannot allocate " + std::to_string(copy_size) + " bytes for its output");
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
  if (m == TEST_ONLY_VPUD || m == TEST_VPUD_VPUE_PIPELINE)
    decoder_output(h);
  else
    encoder_output(h);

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

void VpuPipelineStress::timer_thread(VpuPipelineStress* h) {
  hxVPUInst dec = nullptr, enc = nullptr;
  // Without instances of its own the thread has no rates to give: the channel fails.
  if (!select_channel_device(h) || !setup_call_ok(h, "hxVpudOpen", hxVpudOpen(&dec)) ||
      !setup_call_ok(h, "hxVpueOpen", hxVpueOpen(&enc))) {
    if (dec != nullptr) hxVpudClose(dec);
    return;
  }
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
      hxVpudClose(dec);
      hxVpueClose(enc);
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
