// The video engine's pictures at sizes that are not multiples of 16 or 32:
// a caller's exact picture of every input type, its last byte the last before
// a page nothing may touch, into the encoder; decoded pictures of odd sizes and
// samplings into a caller's buffer of exactly the size asked, followed by bytes
// the engine must leave alone. FFmpeg's scaler reads and writes past a line's
// last pixel: the engine hands it only pictures of FFmpeg's own layout.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hx/hx_video.h"
#include "media.h"
#include "testkit/edge_memory.h"
#include "testkit/wait.h"

namespace {

// Adds nothing to hxtest::VideoEngineTest; it only groups the two tests below under one name.
class VpuPictures : public hxtest::VideoEngineTest {};

// Encodes two pictures of `bytes` each, read from memory at a page's edge,
// and the end: the packets given, or -1 when a call failed (`status`).
int EncodeFromTheEdge(const hxVPUEncParamterType& cfg_in, size_t bytes, hxError_t& status) {
  hxVPUInst inst = nullptr;
  // Each call's result goes into `status`, so the caller can print the error of the call that
  // failed and not just see -1.
  if ((status = hxVpueOpen(&inst)) != hxSuccess) return -1;
  hxVPUEncParamterType cfg = cfg_in;
  // hxVpueCtrl takes a non-const pointer, so a local copy of the settings is handed to it.
  if ((status = hxVpueCtrl(inst, hxSetEncAll, &cfg)) != hxSuccess) {
    hxVpueClose(inst);
    return -1;
  }
  testkit::EdgeMemory picture(bytes);
  int packets = 0;
  // Runs three times and stops at the first failed put: i = 0 and 1 hand the two pictures; i = 2
  // hands a zeroed hxVpuFrameInfo with no address or length as the end.
  for (int i = 0; i <= 2 && status == hxSuccess; ++i) {
    // Every byte is rewritten before each put, the last one included, and `i * 31` makes the two
    // pictures differ. For example, byte 0 is 0 in the first picture and 31 in the second.
    for (size_t k = 0; k < bytes; ++k) picture.data()[k] = static_cast<unsigned char>(k * 5 + i * 31 + k / 211);
    hxVpuFrameInfo f{};
    if (i < 2) {
      f.addr = picture.data();
      f.len = static_cast<uint32_t>(bytes);
      f.mem_type = hxMemHost;
      f.Width = cfg.width;
      f.Height = cfg.height;
    }
    status = hxVpuePutFrame(inst, &f, nullptr);
  }
  bool ended = false;
  // The lambda returns true to stop polling (end seen or an error) and false to be asked again;
  // `done` is checked after the close.
  const bool done = testkit::poll_until(
      [&] {
        // Drains every packet that is ready in one pass, returning each to the encoder with
        // hxFreeOutputFrame before asking for the next.
        for (;;) {
          hxVpuFrameInfo f{};
          const hxError_t e = hxVpueGetFrame(inst, &f, nullptr);
          if (e == hxSuccess && f.len) {
            ++packets;
            hxVpueCtrl(inst, hxFreeOutputFrame, &f);
            continue;
          }
          // A success with a zero length counts as the end of the stream.
          if (e == hxSuccess) return ended = true;
          // Not-ready means nothing yet; any other error is kept in `status` and stops the
          // polling.
          if (e != hxErrorNotReady) {
            status = e;
            return true;
          }
          return false;
        }
      },
      std::chrono::seconds(120));
  // The close comes before the result is judged, so every path after a successful open closes the
  // instance.
  hxVpueClose(inst);
  if (!done) status = hxErrorUnknown;
  // A packet count is returned only when the end was seen with no error; the test expects 2, one
  // per picture.
  return status == hxSuccess && ended ? packets : -1;
}

TEST_F(VpuPictures, TheEncoderTakesExactPicturesOfEveryTypeAndWidth) {
  // `bytes` is the exact size of a tightly packed picture. 4:2:0 takes w*h*3/2 (72x40 gives 4320),
  // the 10-bit 4:2:0 rows take w*h*3 (66x34 gives 6732), and the 4:2:2 and RGB565 rows take w*h*2.
  // Several widths, such as 66, 18 and 854, are not multiples of 16.
  struct Row {
    const char* label;
    int type;  // hxEncPictureType
    uint32_t w, h;
    size_t bytes;
  } rows[] = {
      {"I420 72x40", hxEncYuv420Planar, 72, 40, 72 * 40 * 3 / 2},
      {"NV12 66x34", hxEncYuv420SemiPlanar, 66, 34, 66 * 34 * 3 / 2},
      {"NV21 72x40 (converted)", hxEncYuv420SemiPlanarVU, 72, 40, 72 * 40 * 3 / 2},
      {"NV21 176x144", hxEncYuv420SemiPlanarVU, 176, 144, 176 * 144 * 3 / 2},
      {"NV21, the smallest, 16x16", hxEncYuv420SemiPlanarVU, 16, 16, 16 * 16 * 3 / 2},
      {"YUYV 854x480", hxEncYuv422InterleavedYUYV, 854, 480, 854 * 480 * 2},
      {"UYVY 66x34", hxEncYuv422InterleavedUYVY, 66, 34, 66 * 34 * 2},
      {"RGB565 72x40", hxEncRgb565, 72, 40, 72 * 40 * 2},
      {"RGB888 18x16", hxEncRgb888, 18, 16, 18 * 16 * 4},
      {"RGB101010 72x40", hxEncRgb101010, 72, 40, 72 * 40 * 4},
      {"I010 66x34", hxEncYuv420PlanarI010, 66, 34, 66 * 34 * 3},
      {"P010 176x144", hxEncYuv420P010, 176, 144, 176 * 144 * 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Zero-initialised, so only the fields set below differ from zero.
    hxVPUEncParamterType cfg{};
    cfg.code_type = hxVpuH264;
    cfg.width = r.w;
    cfg.height = r.h;
    cfg.pixfmt = static_cast<uint32_t>(r.type);
    cfg.qpmax = 51;
    cfg.rc_val = -127;
    cfg.frame_order_type = 1;
    cfg.padding_pixfmt = hxFormatNone;
    hxError_t status = hxSuccess;
    EXPECT_EQ(EncodeFromTheEdge(cfg, r.bytes, status), 2) << hxGetErrorString(status);
  }
}

// A JPEG picture of `w` x `h` in TurboJPEG's sampling `subsamp`.
std::vector<unsigned char> Jpeg(int w, int h, int subsamp) {
  // The RGB buffer holds 3 bytes per pixel. A pitch of 0 in tjCompress2 means rows of exactly w*3
  // bytes, and the JPEG is written at quality 90.
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7 + i / 5);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // With `out` null and `len` 0, TurboJPEG allocates the output itself; tjFree releases it on both
  // paths.
  const int rc = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &len, subsamp, 90, 0);
  std::vector<unsigned char> jpeg;
  // A failed compression leaves the vector empty, which the test asserts against.
  if (rc == 0) jpeg.assign(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Decodes one JPEG picture into caller buffers of exactly the bytes asked,
// each followed by bytes of a mark: the pictures given, and whether every
// mark was left as it was.
int DecodeIntoExactBuffers(const std::vector<unsigned char>& jpeg, int format, bool& marks_kept, hxError_t& status) {
  // Each buffer handed to the decoder is allocated kTail bytes longer, and those bytes are filled
  // with kMark to be checked after the close.
  constexpr size_t kTail = 4096;
  constexpr unsigned char kMark = 0xA5;
  // Stays true when no buffer was handed at all.
  marks_kept = true;
  hxVPUInst inst = nullptr;
  if ((status = hxVpudOpen(&inst)) != hxSuccess) return -1;
  hxVPUDecParameterType cfg{};
  cfg.code_type = hxVpuJpeg;
  cfg.pp_planar_flag = format;
  cfg.padding_pixfmt = hxFormatNone;
  if ((status = hxVpudCtrl(inst, hxSetDecAll, &cfg)) != hxSuccess) {
    hxVpudClose(inst);
    return -1;
  }
  hxVpuFrameInfo in{};
  in.addr = const_cast<unsigned char*>(jpeg.data());
  in.len = static_cast<uint32_t>(jpeg.size());
  in.ffmpeg_flags = 1;
  // The stop request is sent only if the picture was accepted.
  if ((status = hxVpudPutFrame(inst, &in, nullptr)) == hxSuccess)
    status = hxVpudCtrl(inst, hxStopCodecWhenFinish, nullptr);
  // Records each buffer with the size the decoder asked for, so its tail can be checked and freed
  // once the decoder is closed.
  struct Handed {
    unsigned char* p;
    size_t len;
  };
  std::vector<Handed> handed;
  int pictures = 0;
  bool ended = false;
  // Polling runs only when setup succeeded; otherwise `done` is false and `status` already holds
  // the error.
  const bool done = status == hxSuccess && testkit::poll_until(
                                               [&] {
                                                 hxVpuFrameInfo f{};
                                                 const hxError_t e = hxVpudGetFrame(inst, &f, nullptr);
                                                 // Returns false after each picture, so one poll
                                                 // takes at most one picture.
                                                 if (e == hxSuccess && f.len) {
                                                   ++pictures;
                                                   hxVpudCtrl(inst, hxFreeOutputFrame, &f);
                                                   return false;
                                                 }
                                                 // Here the end is marked by task_status, not by a
                                                 // zero length as in the encoder.
                                                 if (e == hxSuccess && f.task_status == hxVpuTaskEnd)
                                                   return ended = true;
                                                 // The decoder asks for an output buffer of
                                                 // f.buff_len bytes. The test allocates buff_len +
                                                 // kTail, marks the tail and hands over only
                                                 // buff_len. For example, buff_len 100 gives a
                                                 // 4196-byte allocation with bytes 100..4195 set to
                                                 // 0xA5.
                                                 if (e == hxErrorNoHbmMemory) {
                                                   void* b = nullptr;
                                                   hxMallocManaged(&b, f.buff_len + kTail, 1);
                                                   auto* p = static_cast<unsigned char*>(b);
                                                   std::memset(p + f.buff_len, kMark, kTail);
                                                   handed.push_back({p, f.buff_len});
                                                   hxVpuUserData u{b, f.buff_len, hxVpuDeviceMemory};
                                                   if ((status = hxVpudPutFrame(inst, nullptr, &u)) != hxSuccess)
                                                     return true;
                                                   return false;
                                                 }
                                                 if (e != hxSuccess && e != hxErrorNotReady) {
                                                   status = e;
                                                   return true;
                                                 }
                                                 return false;
                                               },
                                               std::chrono::seconds(60));
  // Closing first means the decoder can no longer write while the tails are checked.
  hxVpudClose(inst);
  for (const Handed& h : handed) {
    for (size_t k = 0; k < kTail; ++k) marks_kept = marks_kept && h.p[h.len + k] == kMark;
    hxFree(h.p);
  }
  // A timeout becomes hxErrorUnknown only when no earlier error was recorded.
  if (!done && status == hxSuccess) status = hxErrorUnknown;
  return status == hxSuccess && ended ? pictures : -1;
}

TEST_F(VpuPictures, DecodedPicturesStayInsideTheBufferAskedFor) {
  // Sizes such as 1x33, 3x3 and 5x7 are smaller than one JPEG block, and none of the widths is a
  // multiple of 16.
  struct Row {
    const char* label;
    int w, h, subsamp;
  } rows[] = {
      {"4:2:2 5x7", 5, 7, TJSAMP_422},   {"4:4:0 3x3", 3, 3, TJSAMP_440},     {"4:1:1 13x9", 13, 9, TJSAMP_411},
      {"grey 1x33", 1, 33, TJSAMP_GRAY}, {"4:4:4 67x35", 67, 35, TJSAMP_444}, {"4:2:2 854x480", 854, 480, TJSAMP_422},
  };
  for (const Row& r : rows) {
    const std::vector<unsigned char> jpeg = Jpeg(r.w, r.h, r.subsamp);
    ASSERT_FALSE(jpeg.empty()) << r.label;
    // Each JPEG is decoded twice, once into I420 and once into NV12.
    for (int format : {hxDecPpPlanarYuv420, hxDecPpPlanarNv12}) {
      SCOPED_TRACE(std::string(r.label) + (format == hxDecPpPlanarNv12 ? ", NV12" : ", I420"));
      bool marks_kept = false;
      hxError_t status = hxSuccess;
      // One JPEG must give exactly one picture.
      EXPECT_EQ(DecodeIntoExactBuffers(jpeg, format, marks_kept, status), 1) << hxGetErrorString(status);
      EXPECT_TRUE(marks_kept) << "the decoder wrote past the buffer it asked for";
    }
  }
}

}  // namespace
