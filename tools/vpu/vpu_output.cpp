// The channel's output threads, its rate thread, the stdin command thread and
// the end of a run: joins and the summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "vpu_channel_io.h"
#include "vpu_stress.h"

namespace {

using std::chrono::milliseconds;

// Bounded wait used for every "wait once, then re-check" of the threads: a
// wake-up without work is harmless, a lost one costs at most this long.
constexpr milliseconds kWaitSlice{50};

// Stress runs and runs with no_output_file_flag write no output file, and no emptiness check is
// made on one.
bool writes_output() { return !g_video.stress_flag && !g_video.no_output_file_flag; }

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Loops over partial writes. A failed or zero-length write prints an error and returns, and the
// rest of the data is dropped.
void write_all(int fd, const void* p, size_t len) {
  const char* c = static_cast<const char*>(p);
  while (len > 0) {
    const ssize_t n = write(fd, c, len);
    if (n <= 0) {
      perror("write error\n");
      return;
    }
    c += n;
    len -= static_cast<size_t>(n);
  }
}

// Closes the output file and checks it holds something.
void close_and_check(VpuPipelineStress* h) {
  // The exchange leaves -1 behind, so the descriptor is closed once even if this runs twice, and
  // later writes get an invalid descriptor.
  const int fd = h->fp_w.exchange(-1);
  if (fd >= 0) close(fd);
  struct stat st {};
  // A file that stat cannot find counts as size 0, so the channel fails.
  const long long size = stat(h->file_output, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  if (size == 0) {
    std::printf("channel %d: output file %s is empty\n", h->case_id, h->file_output);
    h->output_failed = true;
    unlink(h->file_output);  // a failed channel leaves no empty file behind
  }
}

// Once the process has stopped, this sleeps 10 ms without the lock instead of waiting. Otherwise
// it waits at most 50 ms, and only when no decoded frame is pending (ready equals handled) and,
// with count_buffers, no buffer request is pending either.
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

// Polls every 10 ms with no time limit and returns only once the bit is set.
void wait_status(std::atomic<uint32_t>& status, uint32_t bit) {
  while ((status.load() & bit) == 0) sleep_ms(10);
}

// Hands the decoder an output buffer of at least `len` bytes; false when the
// decoder ended while every slot was busy.
bool supply_buffer(VpuPipelineStress* h, uint32_t len) {
  // The slot is marked taken (flag 1, place 5) before its buffer is made, so another caller cannot
  // pick it. A buffer of 4 MB serves a 3 MB request and keeps hbm_len at 4 MB; a 5 MB request
  // frees it and makes a 5 MB one.
  void* buf = nullptr;
  {
    std::unique_lock<std::recursive_mutex> lk(h->vpud_user_buffer_mutex);
    int slot = -1;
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
      h->pinned_output() ? hxMallocHost(&h->hbm_for_vpud[slot], len, 0)
                         : hxMallocManaged(&h->hbm_for_vpud[slot], len, 1);
      h->hbm_len[slot] = len;
    }
    ++h->user_buffer_count_in_vpud;
    buf = h->hbm_for_vpud[slot];
  }
  // JPEG output is handed over as device memory, other codecs as host memory. The put happens
  // after the buffer lock is dropped. The handled count then catches up with the request count,
  // which lets wait_decoder_frame wait again.
  hxVpuUserData u{buf, len,
                  h->vpud_input_format == hxVpuJpeg ? uint32_t(hxVpuDeviceMemory) : uint32_t(hxVpuHostMemory)};
  hxVpudPutFrame(h->vpud_inst, nullptr, &u);
  std::lock_guard<std::recursive_mutex> lk(h->vpud_mutex_frame);
  ++h->vpud_handled_userbuffer_num;
  return true;
}

// Fails the channel: says why (once), ends its decoder at once (which also
// releases a submit thread waiting for room) and stops its other threads.
void fail_channel(VpuPipelineStress* h, const std::string& why) {
  // The exchange prints only the first reason a channel fails. force_stop_flag ends the submit
  // loops and the rate thread, and hxStopImmediately ends the decoder.
  if (!h->output_failed.exchange(true)) std::printf("channel %d: %s, stopping\n", h->case_id, why.c_str());
  std::fflush(stdout);
  h->force_stop_flag = 1;
  hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
}

// The slot holding `addr`, or -1 when none does.
int slot_of(VpuPipelineStress* h, void* addr) {
  // Callers hold vpud_user_buffer_mutex.
  for (int k = 0; k < kOutSlots; ++k)
    if (h->hbm_for_vpud[k] == addr) return k;
  return -1;
}

// A decoded frame in none of the channel's output buffers goes back to the
// decoder, and the channel fails.
void foreign_frame(VpuPipelineStress* h, hxVpuFrameInfo& f) {
  char why[128];
  std::snprintf(why, sizeof why, "decoded frame %p is in none of its output buffers", f.addr);
  // The frame goes back to the decoder before the channel is failed.
  hxVpudCtrl(h->vpud_inst, hxFreeOutputFrame, &f);
  fail_channel(h, why);
}

// Gives a slot that the encoder did not take back to the channel.
void release_slot(VpuPipelineStress* h, int slot) {
  // Used only for slots already moved to the encoder's count at the hand-over, so the count falls
  // back. The notify wakes a supply_buffer waiting for a slot.
  std::lock_guard<std::recursive_mutex> lk(h->vpud_user_buffer_mutex);
  h->hbm_for_vpud_flag[slot] = 0;
  h->hbm_in_vpud_or_vpue_flag[slot] = 0;
  --h->user_buffer_count_in_vpue;
  h->vpud_condition_user_buffer.notify_one();
}

// False (and the channel failed) when the encoder refuses the pictures.
bool configure_pipeline_encoder(VpuPipelineStress* h, const hxVpuFrameInfo& f) {
  // The encoder's size and pixel format come from the first decoded frame. Only the hxSetEncAll
  // result is checked; the callback and sync settings go unchecked.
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
  hxVpueCtrl(h->vpue_inst, hxSetFrameCallback, &cb);
  int32_t sync = g_video.nsync;
  hxVpueCtrl(h->vpue_inst, hxCodecSync, &sync);
  std::printf("------------hxVpueCtrl synce %d\n", g_video.nsync);
  if (const hxError_t e = hxVpueCtrl(h->vpue_inst, hxSetEncAll, &h->cfg)) {
    fail_channel(h, "the encoder refuses " + std::to_string(f.Width) + "x" + std::to_string(f.Height) +
                        " pictures (error " + std::to_string(static_cast<int>(e)) + ")");
    return false;
  }
  // Raises vpud_packet_size to at least the decoded frame's length.
  if (f.len > h->vpud_packet_size) h->vpud_packet_size = f.len;
  // The rest of this file reads this bit as "the encoder was configured": receThread ends its
  // input only then, and waitThread stops waiting for packets without it.
  h->encode_status.fetch_or(CODEC_INPUT_FRAME_RUNNING);
  return true;
}

void end_encoder_input(VpuPipelineStress* h) {
  // With nsync 0 the end of input is an empty frame put to the encoder; otherwise it is
  // hxStopCodecWhenFinish.
  if (g_video.nsync == 0) {
    hxVpuFrameInfo empty{};
    hxVpuePutFrame(h->vpue_inst, &empty, nullptr);
  } else {
    hxVpueCtrl(h->vpue_inst, hxStopCodecWhenFinish, nullptr);
  }
}

// Decoder output of modes 0 and 2.
void decoder_output(VpuPipelineStress* h) {
  // Each pass waits once and then drains every frame the decoder has ready. In pipeline mode the
  // first frame also configures the encoder.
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
          // The slot moves from the decoder's count to the encoder's under the buffer lock. The
          // encoder's input callback gives it back once the frame has been taken.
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
                                std::to_string(f.Width) + "x" + std::to_string(f.Height) + " (error " +
                                std::to_string(static_cast<int>(e)) + ")");
          }
        }
      } else {
        const uint32_t skip = g_video.skip_output_frame_num;
        // Every skip-th frame is written: with skip 3, frames 3, 6 and 9 are. A skip of 0 writes
        // none.
        if (skip != 0 && n % skip == 0 && writes_output()) write_all(h->fp_w.load(), f.addr, f.len);
        // The write above has already copied the frame out, so its slot is freed at once. For a
        // foreign frame the lock is dropped first, because foreign_frame stops the decoder.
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
      // The reset makes f, after the loop, hold what the last get returned, including task_status
      // and buff_len.
      f = hxVpuFrameInfo{};
    }
    // The stop-when-finished is sent once, after the submit thread has ended the decoder's input.
    if (!stop_sent && (h->decode_status.load() & CODEC_INPUT_FRAME_STOPPED)) {
      hxVpudCtrl(h->vpud_inst, hxStopCodecWhenFinish, nullptr);
      stop_sent = true;
    }
    // The channel's decoder output ends when the last get reports the task's end or an immediate
    // stop.
    if (f.task_status == hxVpuTaskEnd || (f.task_status & hxVpuTaskStartStopImmediately)) return;
    // hxErrorNoHbmMemory is the decoder asking for an output buffer of f.buff_len bytes. A
    // supply_buffer that gives up still leads to the next wait.
    if (e == hxErrorNoHbmMemory && !supply_buffer(h, f.buff_len)) continue;
  }
}

// Encoder output of modes 1 and 3.
void encoder_output(VpuPipelineStress* h) {
  const bool pipeline = g_video.test_mode == TEST_VPUE_VPUD_PIPELINE;
  // Each packet is copied here before it is put to the decoder, because the encoder's frame is
  // freed right after. A longer packet grows the copy and raises vpud_packet_size to match.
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
        hxVpudPutFrame(h->vpud_inst, &p, nullptr);
      } else if (writes_output()) {
        write_all(h->fp_w.load(), f.addr, f.len);
      }
      hxVpueCtrl(h->vpue_inst, hxFreeOutputFrame, &f);
      f = hxVpuFrameInfo{};
    }
    // With nsync 0 the empty end frame is sent once. Otherwise hxStopCodecWhenFinish is repeated
    // on every pass until the end.
    if (h->encode_status.load() & CODEC_INPUT_FRAME_STOPPED) {
      if (g_video.nsync == 0) {
        if (!end_sent) end_encoder_input(h);
        end_sent = true;
      } else {
        hxVpueCtrl(h->vpue_inst, hxStopCodecWhenFinish, nullptr);
      }
    }
    if (e == hxSuccess) return;  // no data with a zero result: the end
  }
}

// Reads the instance's rates; prints them when `who` is given.
void print_perf(const char* who, int id, hxVPUInst inst, bool encoder) {
  // With no `who`, the rates are still queried but then dropped.
  hxVPUFpsPerfInfo p{};
  encoder ? hxVpueCtrl(inst, hxGetPerformanceInfo, &p) : hxVpudCtrl(inst, hxGetPerformanceInfo, &p);
  if (who == nullptr) return;
  std::printf("%s[%d], [out fps] max:%d, min:%d, average:%d, [in fps] max:%d, min:%d, average:%d\n", who, id,
              p.out_fps_max, p.out_fps_min, p.out_fps_avg, p.in_fps_max, p.in_fps_min, p.in_fps_avg);
}

}  // namespace

// The output file is created or truncated before any frame arrives. A failed open still stores -1,
// so later writes fail and print.
void VpuPipelineStress::receThread(VpuPipelineStress* h) {
  select_device(g_video);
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

  // Each single mode closes its own instance here. The pipeline modes leave closing to waitThread.
  switch (m) {
    case TEST_ONLY_VPUE:
      free_raw_frames(h);
      print_perf(nullptr, h->case_id, h->vpue_inst, true);
      hxVpueClose(h->vpue_inst);
      h->vpue_inst = nullptr;
      break;
    case TEST_ONLY_VPUD:
      // The decoder is closed only after the submit thread has stopped putting packets.
      wait_status(h->decode_status, CODEC_INPUT_FRAME_STOPPED);
      print_perf(nullptr, h->case_id, h->vpud_inst, false);
      hxVpudClose(h->vpud_inst);
      h->vpud_inst = nullptr;
      break;
    case TEST_VPUD_VPUE_PIPELINE:
      // Ends the encoder's input only if the first decoded frame configured it.
      if (h->encode_status.load() & CODEC_INPUT_FRAME_RUNNING) end_encoder_input(h);
      break;
    case TEST_VPUE_VPUD_PIPELINE:
      hxVpudCtrl(h->vpud_inst, hxStopCodecWhenFinish, nullptr);
      break;
  }
  // Pipeline modes close and check the file in waitThread instead.
  if ((m == TEST_ONLY_VPUD || m == TEST_ONLY_VPUE) && writes_output()) close_and_check(h);
  // Set last: waitThread waits for this bit before it closes the instances.
  h->decode_status.fetch_or(CODEC_OUT_FRAME_STOPPED);
}

// In encoder-to-decoder mode this drains the decoder and writes its frames. In decoder-to-encoder
// mode it drains the encoder's packets. Either way it then closes both instances.
void VpuPipelineStress::waitThread(VpuPipelineStress* h) {
  select_device(g_video);
  if (g_video.test_mode == TEST_VPUE_VPUD_PIPELINE) {
    uint32_t copy_size = 0;
    for (bool done = false; !done;) {
      wait_decoder_frame(h, false);
      hxVpuFrameInfo f{};
      while (hxVpudGetFrame(h->vpud_inst, &f, nullptr) == hxSuccess && f.len > 0) {
        const int32_t n = ++h->vpud_handled_frame_num;
        const uint32_t skip = g_video.skip_output_frame_num;
        if (skip != 0 && n % skip == 0 && writes_output()) {
          // The two staging buffers are made once, at the length of the first frame written, and
          // freed at the end. Later frames are copied at most that length.
          if (h->normal_sys_mem_for_vpud == nullptr) {
            copy_size = f.len;
            hxMallocHost(&h->mapped_sys_mem_for_vpud, copy_size, 0);
            h->normal_sys_mem_for_vpud = std::malloc(copy_size);
          }
          const uint32_t len = std::min(copy_size, f.len);
          const void* src = f.addr;
          // Frames outside host memory go through the pinned buffer on the channel's stream. The
          // synchronize makes the copy complete before memcpy reads it.
          if (f.mem_type != hxMemHost) {
            hxMemcpyAsync(h->mapped_sys_mem_for_vpud, f.addr, len, hxMemcpyDeviceToHost, h->stream);
            hxStreamSynchronize(h->stream);
            src = h->mapped_sys_mem_for_vpud;
          }
          std::memcpy(h->normal_sys_mem_for_vpud, src, len);
          const ssize_t w = write(h->fp_w.load(), h->normal_sys_mem_for_vpud, copy_size);
          if (w != static_cast<ssize_t>(copy_size))
            std::printf("write error[%d][%p][%d]\n", h->fp_w.load(), h->normal_sys_mem_for_vpud, copy_size);
        }
        // Every frame goes back to the decoder, written or not.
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
      // Failed gets are retried. The loop is left only once receThread has finished and the
      // encoder was never configured.
      if (e != hxSuccess) {
        // An encoder never configured (no decoded frame) has nothing to end.
        if ((h->decode_status.load() & CODEC_OUT_FRAME_STOPPED) &&
            !(h->encode_status.load() & CODEC_INPUT_FRAME_RUNNING))
          break;
        continue;
      }
      // A successful get with no data marks the end of the encoder's output.
      if (f.len == 0) break;
      ++h->vpue_handled_frame_num;
      if (writes_output()) write_all(h->fp_w.load(), f.addr, f.len);
      hxVpueCtrl(h->vpue_inst, hxFreeOutputFrame, &f);
    }
  }
  // The other threads of the channel are done with the instances first.
  wait_status(h->decode_status, CODEC_OUT_FRAME_STOPPED);
  // In decoder-to-encoder mode the submit thread must also be done with the decoder before it is
  // closed.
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

// Opens an instance pair of its own, used only to read the frame counters. The counters stay 1 for
// a direction the mode lacks.
void VpuPipelineStress::timer_thread(VpuPipelineStress* h) {
  select_device(g_video);
  hxVPUInst dec = nullptr, enc = nullptr;
  hxVpudOpen(&dec);
  hxVpueOpen(&enc);
  const test_mode_t m = g_video.test_mode;
  const bool want_dec = m != TEST_ONLY_VPUE, want_enc = m != TEST_ONLY_VPUD;
  int samples = 0;
  uint64_t prev_dec = 0, prev_enc = 0;
  int64_t prev_ms = 0;
  for (;;) {
    {
      // A second, in slices so a stop is seen; the end of the channel wakes it at once.
      std::unique_lock<std::mutex> lk(h->fps_mutex);
      // Up to 20 waits of 50 ms make about a second. The predicate ends the wait early once
      // join_channels sets fps_end.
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
      // Unless no_task_flag is set, no sample is taken until the channel has a ready frame in each
      // direction the mode uses.
      const bool dr = h->vpud_ready_frame_num.load() > 0, er = h->vpue_ready_frame_num.load() > 0;
      const bool ready = m == TEST_ONLY_VPUD ? dr : m == TEST_ONLY_VPUE ? er : dr && er;
      if (!ready) continue;
    }
    uint64_t d = 1, e = 1;
    if (want_dec) hxVpudCtrl(dec, hxGetFrameCounter, &d);
    if (want_enc) hxVpueCtrl(enc, hxGetFrameCounter, &e);
    const int64_t now = steady_ms();
    // Rates are printed from the third sample on, each against the previous sample. For example,
    // 120 more frames over 1000 ms gives 120 fps.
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

void CommandLine_test::start() { thread1 = std::thread(command_thread, this); }

void CommandLine_test::join() {
  if (thread1.joinable()) thread1.join();
}

void CommandLine_test::command_thread(CommandLine_test*) {
  std::string line;
  const char* stars = "****************************************************************************************";
  for (;;) {
    // End of input is treated as "stop".
    if (!std::getline(std::cin, line)) {  // end of input: nobody can type "stop" any more
      force_stop_all();
      std::printf("command thread end \n");
      return;
    }
    if (line == "fps on") {
      show_fps_flag = true;
    } else if (line == "fps off") {
      show_fps_flag = false;
    } else if (line == "stop") {
      force_stop_all();
      std::printf("command thread end \n");
      std::fflush(stdout);
      return;
    } else if (line == "help") {
      std::printf("\n%s\n", stars);
      std::printf("              fps on\t: turn on fps \n");
      std::printf("              fps off\t: turn off fps \n");
      std::printf("              stop   \t: exit app \n");
      std::printf("%s\n", stars);
    } else {
      std::printf("cmd[%s] is not supoort, you can tap help \n", line.c_str());
    }
    std::fflush(stdout);
  }
}

// For each channel in turn, the submit and output threads are joined before end_ts is taken.
// fps_end is then set under fps_mutex so the rate thread's wait sees it and ends.
int join_channels(std::vector<VpuPipelineStress*>& ch, int64_t setup_start_ms) {
  int failures = 0;
  int rate0 = 0;
  for (VpuPipelineStress* h : ch) {
    if (h->th_put.joinable()) h->th_put.join();
    if (h->th_get.joinable()) h->th_get.join();
    if (h->th_wait.joinable()) h->th_wait.join();
    h->end_ts = steady_ms();  // the channel's work is done: the rate thread's wait is not part of it
    {
      std::lock_guard<std::mutex> lk(h->fps_mutex);
      h->fps_end = true;
    }
    h->fps_wake.notify_all();
    if (h->th_fps.joinable()) h->th_fps.join();
    if (h->case_id == 0) {
      const int64_t frames =
          g_video.test_mode == TEST_ONLY_VPUD ? h->vpud_handled_frame_num.load() : h->vpue_handled_frame_num.load();
      // For example, 600 frames over 20000 ms gives channel 0 a rate of 30. A channel whose
      // start_ts was never set gets 0.
      const int64_t dt = h->end_ts - h->start_ts.load();
      rate0 = dt > 0 && h->start_ts.load() != 0 ? static_cast<int>(frames * 1000 / dt) : 0;
    }
    // A channel counts as failed when output_failed is set, whatever the reason.
    if (h->output_failed.load()) ++failures;
    hxStreamDestroy(h->stream);
  }
  std::printf("\n%s\n", std::string(56, '+').c_str());
  std::printf("total tasks finished in %lf sec with %d channels [channel0 fps: %d ]\r\n",
              static_cast<double>(steady_ms() - setup_start_ms) / 1000.0, static_cast<int>(ch.size()), rate0);
  std::printf("%s\n", std::string(57, '+').c_str());
  std::fflush(stdout);
  // The stop command's list is cleared before the channels are deleted, so a late "stop" reaches
  // none of them.
  forget_run_channels();
  for (VpuPipelineStress* h : ch) delete h;
  ch.clear();
  return failures;
}
