// A channel's set-up and its submit thread: the decoder and encoder
// configurations, the input loaded from the file, the packets and frames fed
// to the engine, the power test; and the channel's output name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "video_stress.h"

const float frame_size[17] = {1.5f, 1.5f, 1.5f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f,
                              2.0f, 2.0f, 4.0f, 4.0f, 4.0f, 4.0f, 3.0f, 3.0f};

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

// Reads the whole (limited) input; empty on failure (messages printed).
std::vector<unsigned char> load_decoder_input(const char* path) {
  std::vector<unsigned char> data;
  const char* fail = "==============load vpud input file fail, real_stream_size is 0=============\n";
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    std::printf("%s", fail);
    return data;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (g_video.file_load_len != 0 && g_video.file_load_len < size) size = g_video.file_load_len;
  if (size == 0) {
    std::printf("file size is 0\n%s", fail);
    close(fd);
    return data;
  }
  data.resize(size);
  uint64_t got = 0;
  while (got < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - got, 4u << 20));
    const ssize_t n = read(fd, data.data() + got, want);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  close(fd);
  data.resize(got);
  if (got == 0) std::printf("%s", fail);
  return data;
}

// Loads up to 50 raw frames into pinned host slots; the count kept.
uint32_t load_encoder_input(VpuPipelineStress* h) {
  const char* fail = "==============load vpue input file fail, hdw->file_frame_loaded_num is 0=============\n";
  uint32_t n = 50;
  if (g_video.file_load_len >= 1 && g_video.file_load_len <= 50) n = g_video.file_load_len;
  const int fd = open(h->case_param->file, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    std::printf("%s", fail);
    return 0;
  }
  uint32_t k = 0;
  for (; k < n; ++k) {
    void* p = nullptr;
    hxMallocHost(&p, h->one_frame_size, 0);
    h->mapped_sys_mem_for_vpue[k] = p;
    ssize_t got = 0;
    while (p != nullptr && got < static_cast<ssize_t>(h->one_frame_size)) {
      const ssize_t r = read(fd, static_cast<char*>(p) + got, h->one_frame_size - static_cast<size_t>(got));
      if (r <= 0) break;
      got += r;
    }
    if (got != static_cast<ssize_t>(h->one_frame_size)) {
      std::printf("==============load file failed [%d][frame num:%ld]==============\n", static_cast<int>(got),
                  static_cast<long>(k));
      if (p != nullptr) hxFreeHost(p);
      h->mapped_sys_mem_for_vpue[k] = nullptr;
      break;
    }
  }
  close(fd);
  if (k == 0) std::printf("%s", fail);
  return k;
}

void configure_decoder(VpuPipelineStress* h) {
  hxVpudOpen(&h->vpud_inst);
  h->vpud_input_format =
      g_video.test_mode == TEST_VPUE_VPUD_PIPELINE ? g_video.vpue_output_format : codec_from_path(h->case_param->file);
  h->config = hxVPUDecParameterType{};
  h->config.code_type = h->vpud_input_format;
  h->config.pp_planar_flag = g_video.tile_flag ? hxDecPpPlanarOff : hxDecPpPlanarYuv420;
  h->config.output_dma_copy = 0;
  h->config.pic_num = g_video.stress_flag ? 0 : g_video.stop_output_frame_num;
  h->config.padding_pixfmt = g_video.padding_flag ? hxFormatNV12 : hxFormatNone;
  h->config.priv = const_cast<char*>(h->case_param->file);
  hxVpudCtrl(h->vpud_inst, hxSetDecAll, &h->config);
  int32_t width = g_video.padding_width;
  hxVpudCtrl(h->vpud_inst, hxSetPaddingWidth, &width);
  if (g_video.signal_polling) {
    int32_t one = 1;
    hxVpudCtrl(h->vpud_inst, hxSetSignalPolling, &one);
  }
  hxVPUFrameCallback cb{nullptr, nullptr, Outframecb, &h->vpud_callback_param};
  hxVpudCtrl(h->vpud_inst, hxSetFrameCallback, &cb);
  h->decode_error = hxVPUDecodeErrorParameter{h, 0};
  hxVPUSpecialCallback action{hxVPUDecodeErrorCb, DecodeErrorcb, &h->decode_error};
  hxVpudCtrl(h->vpud_inst, hxSetActionCallBack, &action);
}

void configure_encoder(VpuPipelineStress* h) {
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
  hxVpueCtrl(h->vpue_inst, hxSetEncAdvancedConfig, &a);
  hxVPUFrameCallback cb{inframecb, &h->vpue_callback_param, Outframecb, &h->vpue_callback_param};
  hxVpueCtrl(h->vpue_inst, hxSetFrameCallback, &cb);
  int32_t sync = o.nsync;
  hxVpueCtrl(h->vpue_inst, hxCodecSync, &sync);
  std::printf("------------hxVpueCtrl synce %d\n", o.nsync);
  int32_t window = o.bitrateWindow < 1 ? -1 : o.bitrateWindow;
  hxVpueCtrl(h->vpue_inst, hxSetEncBitRateWindow, &window);
  hxVpuEncVuiParam vui{1, 5, 0, 1, 1, 1, 0};
  hxVpueCtrl(h->vpue_inst, hxSetVuiParam, &vui);
  hxVpueCtrl(h->vpue_inst, hxSetEncAll, &h->cfg);
  h->encode_status.fetch_or(CODEC_INPUT_FRAME_RUNNING);
}

// Returns true when the process is to end (power test off).
bool power_test(VpuPipelineStress* h) {
  const test_mode_t m = g_video.test_mode;
  if (g_video.power_test_flag == POWER_ON) {
    uint64_t on = 1;
    if (m == TEST_ONLY_VPUD || m == TEST_VPUD_VPUE_PIPELINE) hxVpudCtrl(h->vpud_inst, hxPowerTestEnable, &on);
    if (m == TEST_ONLY_VPUE || m == TEST_VPUD_VPUE_PIPELINE) hxVpueCtrl(h->vpue_inst, hxPowerTestEnable, &on);
    if (m == TEST_ONLY_VPUD) power_case_exit_fun(h->vpud_inst, 0);
    if (m == TEST_ONLY_VPUE) power_case_exit_fun(h->vpue_inst, 1);
  } else if (g_video.power_test_flag == POWER_OFF && m != TEST_VPUE_VPUD_PIPELINE) {
    uint64_t off = 0;
    if (m == TEST_ONLY_VPUD || m == TEST_VPUD_VPUE_PIPELINE) hxVpudCtrl(h->vpud_inst, hxPowerTestEnable, &off);
    if (m == TEST_ONLY_VPUE || m == TEST_VPUD_VPUE_PIPELINE) hxVpueCtrl(h->vpue_inst, hxPowerTestEnable, &off);
    return true;
  }
  return false;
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

std::string make_output_name(int case_id, int pid, time_t now, test_mode_t mode, hxVPUCodecType format) {
  struct tm t {};
  gmtime_r(&now, &t);
  const char* ext = ".yuv";
  if (mode == TEST_ONLY_VPUE || mode == TEST_VPUD_VPUE_PIPELINE) {
    switch (format) {
      case hxVpuHevc:
        ext = ".265";
        break;
      case hxVpuH264:
        ext = ".264";
        break;
      case hxVpuAv1:
        ext = ".ivf";
        break;
      case hxVpuJpeg:
        ext = ".jpeg";
        break;
      default:
        std::printf("error encode type %d\n", format);
        return "";
    }
  }
  char name[256];
  std::snprintf(name, sizeof name, "%s.%s.%d_%02d%02d_%02d_%02d_%d_case%d%s", "codec_out", "vpu.pipeline",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour + 8, t.tm_min, pid, case_id, ext);
  return name;
}

void parse_raw_name(const char* path, hxVPUEncParamterType& c) {
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  int v[13] = {};
  char letters[64] = {};
  std::sscanf(base, "%*[^0-9]%d_%d_%d_%d_%d_%d_%d_%d_%d_%d_%d_%d_%d_%63[a-z]", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
              &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], letters);
  c.width = v[0], c.height = v[1], c.pixfmt = v[2], c.profile = v[3], c.level = v[4], c.gopsize = v[5];
  c.preset = v[6], c.tune = v[7], c.fps_numer = v[8], c.fps_denom = v[9], c.bps = v[10], c.qpmin = v[11];
  c.qpmax = v[12];
}

void VpuPipelineStress::sendThread(VpuPipelineStress* h) {
  select_device(g_video);
  const test_mode_t m = g_video.test_mode;
  std::vector<unsigned char> data;
  void* packet = nullptr;
  uint32_t packet_len = 0;
  bool started = false;
  if (m != TEST_ONLY_VPUE) configure_decoder(h);
  if (m != TEST_ONLY_VPUD) hxVpueOpen(&h->vpue_inst);
  if (decoder_input(m)) {
    data = load_decoder_input(h->case_param->file);
    if (data.empty()) goto end;
    if (h->vpud_input_format == hxVpuJpeg) h->vpud_packet_size = static_cast<uint32_t>(data.size());
    packet_len = h->vpud_packet_size;
    packet = std::malloc(packet_len);
    h->decode_status.fetch_or(CODEC_INPUT_FRAME_RUNNING);
  }
  if (encoder_input(m)) {
    if (h->cfg.pixfmt <= 16)
      h->one_frame_size = static_cast<uint32_t>(float(h->cfg.width) * float(h->cfg.height) * frame_size[h->cfg.pixfmt]);
    if (h->cfg.pixfmt > 16 || h->one_frame_size == 0) {
      std::printf("error, yuv format not support!\n");
      std::fflush(stdout);
      std::exit(1);
    }
    h->file_frame_loaded_num = load_encoder_input(h);
    h->vpue_frame_loaded_num = h->file_frame_loaded_num;
    if (h->file_frame_loaded_num == 0) goto end;
    configure_encoder(h);
  }
  h->th_get = std::thread(receThread, h);
  if (m == TEST_VPUD_VPUE_PIPELINE || m == TEST_VPUE_VPUD_PIPELINE) h->th_wait = std::thread(waitThread, h);
  started = true;
  if (power_test(h)) {
    std::fflush(stdout);
    std::_Exit(0);
  }

  h->start_ts = steady_ms();
  if (decoder_input(m)) {
    size_t offset = 0;
    while (h->force_stop_flag.load() == 0) {
      if (h->vpud_packet_size > packet_len) {
        packet_len = h->vpud_packet_size;
        std::free(packet);
        packet = std::malloc(packet_len);
      }
      const size_t len = std::min<size_t>(h->vpud_packet_size, data.size() - offset);
      std::memcpy(packet, data.data() + offset, len);
      hxVpuFrameInfo f{};
      f.addr = packet;
      f.len = static_cast<uint32_t>(len);
      f.type = hxPacketType;
      f.mem_type = hxMemHost;
      f.ffmpeg_flags = 1;
      hxVpudPutFrame(h->vpud_inst, &f, nullptr);
      if (g_video.stress_flag) {
        offset += len;
        if (offset >= data.size()) offset = 0;
        continue;
      }
      if (h->vpud_handled_frame_num.load() >= static_cast<int32_t>(g_video.stop_output_frame_num)) {
        hxVpudCtrl(h->vpud_inst, hxStopImmediately, nullptr);
        break;
      }
      if (h->vpud_input_format == hxVpuJpeg) continue;
      offset += len;
      if (offset >= data.size()) {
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
      hxVpuePutFrame(h->vpue_inst, &f, nullptr);
    }
    if (h->force_stop_flag.load() != 0) hxVpueCtrl(h->vpue_inst, hxStopImmediately, nullptr);
  }

end:
  std::free(packet);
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
  if (!started) {  // nothing was loaded: the channel fails rather than passing with no output
    h->output_failed = true;
    close_channel_instances(h);
  }
}
