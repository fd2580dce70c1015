// A channel's set-up and its submit thread: the decoder and encoder
// configurations, the input loaded from the file, the packets and frames fed
// to the engine, the power test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "video_stress.h"

uint64_t raw_frame_bytes(uint32_t pixfmt, uint32_t width, uint32_t height) {
  const uint64_t w = width, h = height;
  const uint64_t yuv420 = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);  // 8-bit 4:2:0 samples
  if (pixfmt <= 2) return yuv420;                                     // I420, NV12, NV21
  if (pixfmt <= 4) return (w + 1) / 2 * 4 * h;                        // YUYV, UYVY: 4 bytes a pixel pair
  if (pixfmt <= 10) return w * h * 2;                                 // 16-bit RGB
  if (pixfmt <= 14) return w * h * 4;                                 // 32-bit RGB
  if (pixfmt <= 16) return yuv420 * 2;                                // I010, P010: 16-bit samples
  return 0;
}

namespace {

hxVPUCodecType codec_from_path(const char* path) {
  if (std::strstr(path, "264")) return hxVpuH264;
  if (std::strstr(path, "hevc") || std::strstr(path, "265")) return hxVpuHevc;
  if (std::strstr(path, "ivf")) return hxVpuAv1;
  if (std::strstr(path, "avs")) return hxVpuAvs2;
  return hxVpuJpeg;
}

bool decoder_input(test_mode_t m) { return m == TEST_ONLY_VPUD || m == TEST_VPUD_VPUE_PIPELINE; }
bool encoder_input(test_mode_t m) { return m == TEST_ONLY_VPUE || m == TEST_VPUE_VPUD_PIPELINE; }

// After a load's failure line: the file and the system's reason.
void say_input_error(const char* path, int err) { std::printf("Error input %s: %s\n", path, std::strerror(err)); }

// Reads the whole (limited) input; empty on failure (messages printed). An
// input beyond `limit` bytes, or beyond what memory holds, is refused.
std::vector<unsigned char> load_decoder_input(const char* path, uint64_t limit) {
  std::vector<unsigned char> data;
  const char* fail = "==============load vpud input file fail, real_stream_size is 0=============\n";
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    std::printf("%s", fail);
    say_input_error(path, err);
    return data;
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    std::printf("%s", fail);
    say_input_error(path, EISDIR);
    return data;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (g_video.file_load_len != 0 && g_video.file_load_len < size) size = g_video.file_load_len;
  if (size == 0) {
    std::printf("file size is 0\n%s", fail);
    close(fd);
    return data;
  }
  if (size > limit) {
    std::printf("input of %llu bytes is beyond %llu bytes\n%s", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(limit), fail);
    close(fd);
    return data;
  }
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    std::printf("cannot hold %llu bytes of input\n%s", static_cast<unsigned long long>(size), fail);
    close(fd);
    return data;
  }
  uint64_t got = 0;
  int err = 0;
  while (got < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - got, 4u << 20));
    const ssize_t n = read(fd, data.data() + got, want);
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  close(fd);
  data.resize(got);
  if (got == 0) {
    std::printf("%s", fail);
    if (err) say_input_error(path, err);
  }
  return data;
}

// Loads up to 50 raw frames into pinned host slots; the count kept. A regular
// file gets no buffer for a frame it lacks; a refused buffer fails the channel,
// and so does a file that ends inside a picture: its bytes would be lost.
uint32_t load_encoder_input(VpuPipelineStress* h) {
  const char* fail = "==============load vpue input file fail, hdw->file_frame_loaded_num is 0=============\n";
  uint32_t n = 50;
  if (g_video.file_load_len >= 1 && g_video.file_load_len <= 50) n = g_video.file_load_len;
  const int fd = open(h->case_param->file, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    std::printf("%s", fail);
    say_input_error(h->case_param->file, err);
    return 0;
  }
  auto short_read = [](uint64_t got, uint32_t k) {
    std::printf("==============load file failed [%d][frame num:%ld]==============\n", static_cast<int>(got),
                static_cast<long>(k));
  };
  uint64_t left = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
  uint64_t left_over = 0;  // bytes of a picture the file cuts
  uint32_t k = 0;
  for (; k < n; ++k) {
    if (left < h->one_frame_size) {
      short_read(left, k);
      left_over = left;
      break;
    }
    void* p = nullptr;
    if (!setup_call_ok(h, "hxMallocHost", hxMallocHost(&p, h->one_frame_size, 0))) break;
    h->mapped_sys_mem_for_vpue[k] = p;
    if (!index_raw_frame(h, k)) {
      h->setup_failed = true;
      report_channel_failuref(h, "out of memory indexing raw frame %u", k);
      break;  // the frames loaded are freed with the channel's instances
    }
    if (left != UINT64_MAX) left -= h->one_frame_size;
    ssize_t got = 0;
    int err = 0;
    while (got < static_cast<ssize_t>(h->one_frame_size)) {
      const ssize_t r = read(fd, static_cast<char*>(p) + got, h->one_frame_size - static_cast<size_t>(got));
      if (r < 0) err = errno;
      if (r <= 0) break;
      got += r;
    }
    if (got != static_cast<ssize_t>(h->one_frame_size)) {
      short_read(static_cast<uint64_t>(got), k);
      if (err) say_input_error(h->case_param->file, err);
      left_over = static_cast<uint64_t>(got);
      hxFreeHost(p);
      h->mapped_sys_mem_for_vpue[k] = nullptr;
      break;
    }
  }
  close(fd);
  if (k == 0 && !h->setup_failed.load()) std::printf("%s", fail);
  if (left_over > 0) {
    h->setup_failed = true;
    report_channel_failuref(h, "%s ends inside a picture: %llu bytes left over after %u pictures of %u bytes (%ux%u)",
                            h->case_param->file, static_cast<unsigned long long>(left_over), k, h->one_frame_size,
                            h->cfg.width, h->cfg.height);
  }
  return k;
}

// Opens and configures the decoder; false (the channel failed) when a call failed.
bool configure_decoder(VpuPipelineStress* h) {
  if (!setup_call_ok(h, "hxVpudOpen", hxVpudOpen(&h->vpud_inst))) return false;
  h->vpud_input_format =
      g_video.test_mode == TEST_VPUE_VPUD_PIPELINE ? g_video.vpue_output_format : codec_from_path(h->case_param->file);
  h->config = hxVPUDecParameterType{};
  h->config.code_type = h->vpud_input_format;
  h->config.pp_planar_flag = g_video.tile_flag ? hxDecPpPlanarOff : hxDecPpPlanarYuv420;
  h->config.output_dma_copy = 0;
  h->config.pic_num = g_video.stress_flag ? 0 : g_video.stop_output_frame_num;
  h->config.padding_pixfmt = g_video.padding_flag ? hxFormatNV12 : hxFormatNone;
  h->config.priv = const_cast<char*>(h->case_param->file);
  hxVPUInst d = h->vpud_inst;
  if (!setup_call_ok(h, "hxVpudCtrl(hxSetDecAll)", hxVpudCtrl(d, hxSetDecAll, &h->config))) return false;
  int32_t width = g_video.padding_width;
  if (!setup_call_ok(h, "hxVpudCtrl(hxSetPaddingWidth)", hxVpudCtrl(d, hxSetPaddingWidth, &width))) return false;
  int32_t one = 1;
  if (g_video.signal_polling &&
      !setup_call_ok(h, "hxVpudCtrl(hxSetSignalPolling)", hxVpudCtrl(d, hxSetSignalPolling, &one)))
    return false;
  hxVPUFrameCallback cb{nullptr, nullptr, Outframecb, &h->vpud_callback_param};
  if (!setup_call_ok(h, "hxVpudCtrl(hxSetFrameCallback)", hxVpudCtrl(d, hxSetFrameCallback, &cb))) return false;
  h->decode_error = hxVPUDecodeErrorParameter{h, 0};
  hxVPUSpecialCallback action{hxVPUDecodeErrorCb, DecodeErrorcb, &h->decode_error};
  return setup_call_ok(h, "hxVpudCtrl(hxSetActionCallBack)", hxVpudCtrl(d, hxSetActionCallBack, &action));
}

// Configures the encoder of modes 1 and 3; false (the channel failed) when a call failed.
bool configure_encoder(VpuPipelineStress* h) {
  const video_settings& o = g_video;
  h->cfg.code_type = o.vpue_output_format;
  h->cfg.gopsize = o.gopsize;
  h->cfg.fps_numer = o.fps_numer;
  h->cfg.fps_denom = o.fps_denom;
  h->cfg.bps = o.bps;
  h->cfg.qpmax = o.qpmax;
  h->cfg.qpmin = o.qpmin;
  h->cfg.rc_val = -127;
  h->cfg.frame_order_type = 1;
  h->cfg.rc_mode = o.rc_mode >= -1 && o.rc_mode <= 4 ? o.rc_mode : 0;
  if (o.pass2_flag) {
    h->cfg.preset = hxEncSlower;
    h->cfg.lookaheadDepth = 30;
  }
  h->cfg.padding_pixfmt = o.padding_flag ? hxFormatNV12 : hxFormatNone;
  hxVpuEncAdvancedConfiguration& a = h->vpue_adv_parameter;
  a = hxVpuEncAdvancedConfiguration{};
  a.intraQpDelta = a.outputRateNumer = a.inputRateNumer = a.qpHdr = -127;
  a.ctbRc = o.ctbRc;
  a.picRc = o.picRc;
  a.rdoLevel = -1;
  a.enableRdoQuant = -127;
  a.dynamicRdoEnable = -1;
  a.smoothPsnrInGOP = 0;
  a.blockRCSize = -127;
  std::printf(
      "===fps_numer is %d, fps_denom is %d, gopsize is %d, bps is %d,qpmax is %d,qpmin is %d,rc_mode is %d,"
      "ctbRc is %d,picRc is %d, bitrateWindow is %d===\n",
      o.fps_numer, o.fps_denom, o.gopsize, o.bps, o.qpmax, o.qpmin, o.rc_mode, o.ctbRc, o.picRc, o.bitrateWindow);
  hxVPUInst e = h->vpue_inst;
  if (!setup_call_ok(h, "hxVpueCtrl(hxSetEncAdvancedConfig)", hxVpueCtrl(e, hxSetEncAdvancedConfig, &a))) return false;
  hxVPUFrameCallback cb{inframecb, &h->vpue_callback_param, Outframecb, &h->vpue_callback_param};
  if (!setup_call_ok(h, "hxVpueCtrl(hxSetFrameCallback)", hxVpueCtrl(e, hxSetFrameCallback, &cb))) return false;
  set_encoder_error_action(h);
  int32_t sync = o.nsync;
  if (!setup_call_ok(h, "hxVpueCtrl(hxCodecSync)", hxVpueCtrl(e, hxCodecSync, &sync))) return false;
  std::printf("------------hxVpueCtrl synce %d\n", o.nsync);
  int32_t window = o.bitrateWindow < 1 ? -1 : o.bitrateWindow;
  if (!setup_call_ok(h, "hxVpueCtrl(hxSetEncBitRateWindow)", hxVpueCtrl(e, hxSetEncBitRateWindow, &window)))
    return false;
  hxVpuEncVuiParam vui{1, 5, 0, 1, 1, 1, 0};
  if (!setup_call_ok(h, "hxVpueCtrl(hxSetVuiParam)", hxVpueCtrl(e, hxSetVuiParam, &vui))) return false;
  if (!set_encoder_all(h)) return false;
  h->encode_status.fetch_or(CODEC_INPUT_FRAME_RUNNING);
  return true;
}

// Switches the power test; returns the status the process ends with (power
// test off), or -1 to go on. A refused switch fails the channel.
int power_test(VpuPipelineStress* h) {
  const test_mode_t m = g_video.test_mode;
  const bool dec = m == TEST_ONLY_VPUD || m == TEST_VPUD_VPUE_PIPELINE;
  const bool enc = m == TEST_ONLY_VPUE || m == TEST_VPUD_VPUE_PIPELINE;
  const char* dcall = "hxVpudCtrl(hxPowerTestEnable)";
  const char* ecall = "hxVpueCtrl(hxPowerTestEnable)";
  if (g_video.power_test_flag == POWER_ON) {
    uint64_t on = 1;
    if (dec && !setup_call_ok(h, dcall, hxVpudCtrl(h->vpud_inst, hxPowerTestEnable, &on))) return -1;
    if (enc && !setup_call_ok(h, ecall, hxVpueCtrl(h->vpue_inst, hxPowerTestEnable, &on))) return -1;
    if (m == TEST_ONLY_VPUD) power_case_exit_fun(h->vpud_inst, 0);
    if (m == TEST_ONLY_VPUE) power_case_exit_fun(h->vpue_inst, 1);
  } else if (g_video.power_test_flag == POWER_OFF && m != TEST_VPUE_VPUD_PIPELINE) {
    uint64_t off = 0;
    bool ok = !dec || setup_call_ok(h, dcall, hxVpudCtrl(h->vpud_inst, hxPowerTestEnable, &off));
    ok = (!enc || setup_call_ok(h, ecall, hxVpueCtrl(h->vpue_inst, hxPowerTestEnable, &off))) && ok;
    return ok ? 0 : 1;
  }
  return -1;
}

// Closes the instances of a channel whose output threads never started.
void close_channel_instances(VpuPipelineStress* h) {
  free_raw_frames(h);
  if (h->vpud_inst != nullptr) hxVpudClose(h->vpud_inst);
  if (h->vpue_inst != nullptr) hxVpueClose(h->vpue_inst);
  h->vpud_inst = h->vpue_inst = nullptr;
  h->decode_status.fetch_or(CODEC_OUT_FRAME_STOPPED);
}

}  // namespace

namespace {

// What the submit thread holds and has started, for its end.
struct Submission {
  std::vector<unsigned char> data;  // the decoder's input, loaded whole
  void* packet = nullptr;           // the packet buffer
  uint32_t packet_len = 0;
  bool started = false;    // the output thread runs
  bool wait_here = false;  // the second output thread's work is done here
};

// The submit thread's work up to its end; returns early when the channel
// cannot go on.
void submit(VpuPipelineStress* h, Submission& s) {
  const test_mode_t m = g_video.test_mode;
  const bool pipeline = m == TEST_VPUD_VPUE_PIPELINE || m == TEST_VPUE_VPUD_PIPELINE;
  if (!select_channel_device(h)) return;
  if (m != TEST_ONLY_VPUE && !configure_decoder(h)) return;
  if (m != TEST_ONLY_VPUD && !setup_call_ok(h, "hxVpueOpen", hxVpueOpen(&h->vpue_inst))) return;
  if (decoder_input(m)) {
    // A JPEG file is one packet, its length 32 bits.
    s.data = load_decoder_input(h->case_param->file, h->vpud_input_format == hxVpuJpeg ? UINT32_MAX : UINT64_MAX);
    if (s.data.empty()) return;
    if (h->vpud_input_format == hxVpuJpeg) h->vpud_packet_size = static_cast<uint32_t>(s.data.size());
    s.packet_len = h->vpud_packet_size;
    s.packet = std::malloc(s.packet_len);
    if (s.packet == nullptr) {
      report_channel_failuref(h, "cannot allocate a packet of %u bytes", s.packet_len);
      return;
    }
    h->decode_status.fetch_or(CODEC_INPUT_FRAME_RUNNING);
  }
  if (encoder_input(m)) {  // the pictures the name gives, checked when the channel was set up
    h->file_frame_loaded_num = load_encoder_input(h);
    h->vpue_frame_loaded_num = h->file_frame_loaded_num;
    if (h->file_frame_loaded_num == 0 || h->setup_failed.load() || !configure_encoder(h)) return;
  }
  if (!start_channel_thread(h, h->th_get, VpuPipelineStress::receThread, "output")) return;
  s.started = true;
  if (pipeline && !start_channel_thread(h, h->th_wait, VpuPipelineStress::waitThread, "second output")) {
    // The second output thread's work (draining the far instance, closing
    // both) is done here once the input has ended.
    s.wait_here = true;
    hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
  }
  const int power = power_test(h);
  if (power >= 0) {
    std::fflush(stdout);
    std::_Exit(power);
  }

  h->start_ts = steady_ms();
  if (decoder_input(m)) {
    size_t offset = 0;
    for (uint64_t n = 1; h->force_stop_flag.load() == 0; ++n) {
      if (h->vpud_packet_size > s.packet_len) {
        s.packet_len = h->vpud_packet_size;
        std::free(s.packet);
        s.packet = std::malloc(s.packet_len);
        if (s.packet == nullptr) {
          report_channel_failuref(h, "cannot allocate a packet of %u bytes", s.packet_len);
          break;
        }
      }
      const size_t len = std::min<size_t>(h->vpud_packet_size, s.data.size() - offset);
      std::memcpy(s.packet, s.data.data() + offset, len);
      hxVpuFrameInfo f{};
      f.addr = s.packet;
      f.len = static_cast<uint32_t>(len);
      f.type = hxPacketType;
      f.mem_type = hxMemHost;
      f.ffmpeg_flags = 1;
      report_refused_input(h, "hxVpudPutFrame", "packet", n, hxVpudPutFrame(h->vpud_inst, &f, nullptr));
      if (g_video.stress_flag) {
        offset += len;
        if (offset >= s.data.size()) offset = 0;
        continue;
      }
      if (h->vpud_handled_frame_num.load() >= static_cast<int32_t>(g_video.stop_output_frame_num)) {
        hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
        break;
      }
      if (h->vpud_input_format == hxVpuJpeg) continue;
      offset += len;
      if (offset >= s.data.size()) {
        hxVpudCtrl(h->vpud_inst, hxStopCodecWhenFinish, nullptr);
        break;
      }
    }
    if (h->force_stop_flag.load() != 0) hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
  } else {
    for (uint64_t j = 0; h->force_stop_flag.load() == 0; ++j) {
      if (!g_video.stress_flag && j >= g_video.stop_output_frame_num) break;
      const uint32_t slot = static_cast<uint32_t>(j % h->file_frame_loaded_num);
      remember_raw_frame(h, slot);
      hxVpuFrameInfo f{};
      f.addr = h->mapped_sys_mem_for_vpue[slot];
      f.len = h->one_frame_size;
      f.type = 0;
      f.mem_type = hxMemMappedHost;
      f.Width = h->cfg.width;
      f.Height = h->cfg.height;
      f.PixelFormat = static_cast<int32_t>(h->cfg.pixfmt);
      report_refused_input(h, "hxVpuePutFrame", "frame", j + 1, hxVpuePutFrame(h->vpue_inst, &f, nullptr));
    }
    if (h->force_stop_flag.load() != 0) hxVpueCtrl(h->vpue_inst, hxStopImmediately, nullptr);
  }
}

}  // namespace

void VpuPipelineStress::sendThread(VpuPipelineStress* h) {
  const test_mode_t m = g_video.test_mode;
  Submission s;
  try {
    submit(h, s);
  } catch (const std::exception& e) {  // no memory left, or a thread could not be had
    channel_thread_failed(h, "submit", e);
    if (s.started && decoder_input(m)) hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
    if (s.started && encoder_input(m)) hxVpueCtrl(h->vpue_inst, hxStopImmediately, nullptr);
  }
  std::free(s.packet);
  if (decoder_input(m)) {
    std::lock_guard<std::recursive_mutex> lk(h->vpud_mutex_frame);
    h->decode_status.fetch_or(CODEC_INPUT_FRAME_STOPPED);
    h->vpud_condition_frame.notify_all();
  }
  if (m != TEST_ONLY_VPUD) {
    std::lock_guard<std::recursive_mutex> lk(h->vpue_mutex_frame);
    h->encode_status.fetch_or(CODEC_INPUT_FRAME_STOPPED);
    h->vpue_condition_frame.notify_all();
  }
  if (!s.started) {  // nothing was loaded or set up: the channel fails rather than passing with no output
    h->output_failed = true;
    close_channel_instances(h);
  }
  if (s.wait_here) waitThread(h);
  h->run.submit_thread_ended();
}
