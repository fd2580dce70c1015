// The JPEG engine: decode equal to libjpeg-turbo's own, every output format,
// the callbacks, batches, bounds, faults, the encode round trip and counters.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "hx/hx_jpeg.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "media.h"
#include "testkit/media.h"
#include "testkit/refuse_new.h"

namespace {

// State shared between a Decoder and its two callbacks. Each callback receives a pointer to info
// or sps, and their context points back to this Ctx, so the callback can reach the counters and
// shrink. Tests read the fields the engine filled in sps after the stream's wait.
struct Ctx {
  hxJpegGetInfoParameter info{};
  hxVPUSpsParameter sps{};
  int infoCalls = 0;
  int spsCalls = 0;
  // Nonzero only in the out-of-bounds case, where 1 makes the buffer one byte short of output_len.
  size_t shrink = 0;  // allocate this many bytes less than asked
};

// Get-info callback. It counts the call and, when output_add is not already set, allocates managed
// memory of output_len minus shrink bytes for the decoded picture. The test that owns the
// hxJpegInfo frees that buffer after the wait. It returns 0 on every call.
int onInfo(void* p) {
  auto* ip = static_cast<hxJpegGetInfoParameter*>(p);
  auto* c = static_cast<Ctx*>(ip->context);
  ++c->infoCalls;
  // With shrink 1, a picture whose output_len is 1000 gets a 999-byte buffer. A buffer left over
  // from an earlier decode of the same info is reused as it is.
  if (!ip->info->output_add) hxMallocManaged(&ip->info->output_add, ip->info->output_len - c->shrink, 1);
  return 0;
}

// Stream-info callback. It only counts; the tests read ctx.sps.info, which the engine filled,
// after the wait.
int onSps(void* p) {
  auto* sp = static_cast<hxVPUSpsParameter*>(p);
  ++static_cast<Ctx*>(sp->context)->spsCalls;
  return 0;
}

// One decoder configured for `format`, with both callbacks registered.
struct Decoder {
  // Opens a decoder and configures it for JPEG, with pp_planar_flag set to format. The
  // configuration status is kept in configured instead of being asserted, so tests can check a
  // refused format. Both parameter blocks get their context before the callbacks are registered,
  // so each callback can find ctx. A stream is created for the decode calls.
  Decoder(int format, Ctx& ctx) {
    EXPECT_EQ(hxJpegDecOpen(&inst, 0), hxSuccess);
    hxVPUDecParameterType cfg{};
    cfg.code_type = hxVpuJpeg;
    cfg.pp_planar_flag = format;
    cfg.padding_pixfmt = hxFormatNone;
    configured = hxJpegDecConfig(inst, hxSetDecAll, &cfg);
    ctx.info.context = &ctx;
    ctx.sps.context = &ctx;
    hxVPUSpecialCallback cb{hxJpegGetInfoCb, onInfo, &ctx.info};
    EXPECT_EQ(hxJpegDecConfig(inst, hxSetActionCallBack, &cb), hxSuccess);
    cb = {hxVPUSpsCb, onSps, &ctx.sps};
    EXPECT_EQ(hxJpegDecConfig(inst, hxSetActionCallBack, &cb), hxSuccess);
    EXPECT_EQ(hxStreamCreate(&stream), hxSuccess);
  }
  // Closes the instance before its stream. Output buffers are not owned here; each test frees
  // info.output_add itself.
  ~Decoder() {
    EXPECT_EQ(hxJpegDecClose(inst), hxSuccess);
    EXPECT_EQ(hxStreamDestroy(stream), hxSuccess);
  }
  hxVPUInst inst = nullptr;
  hxStream_t stream = nullptr;
  hxError_t configured = hxSuccess;
};

// The expected output, computed by libjpeg-turbo. The packed RGB formats get packed RGB or BGR.
// Every other format gets the YUV planes with row alignment 1, interleaved for NV12 or cut to luma
// for YUV400. The picture's size is written to w and h from the header.
std::vector<unsigned char> reference(const std::vector<unsigned char>& jpeg, int format, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
  std::vector<unsigned char> out;
  if (format == hxDecPpRgb888 || format == hxDecPpBgr888) {
    out.resize(size_t(w) * h * 3);
    tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, 0, h, format == hxDecPpRgb888 ? TJPF_RGB : TJPF_BGR, 0);
  } else {
    // Pad 1 means no row padding: a 4x4 4:2:0 picture takes 16 luma bytes plus 2 x 4 chroma bytes,
    // 24 in all.
    out.resize(tjBufSizeYUV2(w, 1, h, sub));
    tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), out.data(), w, 1, h, 0);
    if (format == hxDecPpPlanarNv12) {  // interleave the chroma of I420
      // ys is the luma size and cs2 the size of one I420 chroma plane, rounded up. A 6x4 picture
      // gives ys 24 and cs2 3 x 2 = 6. This layout holds for 4:2:0 sources, and only p420.jpg is
      // decoded to NV12 here.
      const size_t ys = size_t(w) * h, cs2 = size_t((w + 1) / 2) * ((h + 1) / 2);
      std::vector<unsigned char> nv(out.begin(), out.begin() + ys);
      // NV12 keeps the luma plane, then alternates one U and one V sample, U first.
      for (size_t i = 0; i < cs2; ++i) {
        nv.push_back(out[ys + i]);
        nv.push_back(out[ys + cs2 + i]);
      }
      out = nv;
    } else if (format == hxDecPpPlanarYuv400) {
      // YUV400 is the luma plane alone, so the chroma planes are dropped.
      out.resize(size_t(w) * h);
    }
  }
  tjDestroy(tj);
  return out;
}

// Injected faults are cleared before and after each test so none reaches the next one. After each
// test no allocation may be left, which is why every test frees the buffers the get-info callback
// made.
class JpegEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    hx::testing::clear_faults();
    ASSERT_EQ(hxSetDevice(0), hxSuccess);
  }
  void TearDown() override {
    hx::testing::clear_faults();
    hxtest::expect_no_leaks();
  }
};

// Decodes each file in each listed format and compares its dimensions, size and bytes with
// reference(). Each decode must call each callback exactly once.
TEST_F(JpegEngine, DecodeEqualsLibjpegTurbo) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* file;
    int format;
  } rows[] = {
      {"jpeg/p420.jpg", hxDecPpPlanarYuv420},
      {"jpeg/p420.jpg", hxDecPpPlanarNv12},
      {"jpeg/p420.jpg", hxDecPpPlanarUnchanged},
      {"jpeg/p422.jpg", hxDecPpPlanarUnchanged},
      {"jpeg/p444.jpg", hxDecPpPlanarUnchanged},
      {"jpeg/p444.jpg", hxDecPpPlanarYuv444},
      {"jpeg/p420.jpg", hxDecPpPlanarYuv400},
      {"jpeg/grey.jpg", hxDecPpPlanarUnchanged},
      {"jpeg/p420.jpg", hxDecPpRgb888},
      {"jpeg/p422.jpg", hxDecPpBgr888},
      {"jpeg/progressive.jpg", hxDecPpPlanarYuv420},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " format " + std::to_string(r.format));
    auto jpeg = testkit::read_file(testkit::media(r.file));
    ASSERT_FALSE(jpeg.empty());
    Ctx ctx;
    Decoder d(r.format, ctx);
    ASSERT_EQ(d.configured, hxSuccess);
    hxJpegInfo info{};
    info.addr = jpeg.data();
    info.len = static_cast<uint32_t>(jpeg.size());
    // hxJpegDec only queues the work and returns hxSuccess. Decode errors and the output appear
    // only after hxStreamSynchronize, so every check below has to follow the wait.
    ASSERT_EQ(hxJpegDec(d.inst, &info, d.stream), hxSuccess);
    ASSERT_EQ(hxStreamSynchronize(d.stream), hxSuccess);
    int w = 0, h = 0;
    auto ref = reference(jpeg, r.format, w, h);
    EXPECT_EQ(info.Width, unsigned(w));
    EXPECT_EQ(info.Height, unsigned(h));
    // output_len is the engine's size for this picture in this format, so it must equal the
    // reference size before the bytes are compared.
    ASSERT_EQ(info.output_len, ref.size());
    EXPECT_EQ(std::memcmp(info.output_add, ref.data(), ref.size()), 0);
    EXPECT_EQ(ctx.infoCalls, 1);
    EXPECT_EQ(ctx.spsCalls, 1);
    EXPECT_EQ(hxFree(info.output_add), hxSuccess);
  }
}

// Decodes every file to I420 and checks that the chroma_format the stream-info callback saw is the
// file's own sampling, not the output's. Every file here is 320 wide.
TEST_F(JpegEngine, StreamInfoCallbackSeesTheChromaFormat) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* file;
    uint32_t chroma;
  } rows[] = {{"jpeg/p420.jpg", hxChromaFormat420},
              {"jpeg/p422.jpg", hxChromaFormat422},
              {"jpeg/p444.jpg", hxChromaFormat444},
              {"jpeg/grey.jpg", hxChromaFormatMono}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    auto jpeg = testkit::read_file(testkit::media(r.file));
    Ctx ctx;
    Decoder d(hxDecPpPlanarYuv420, ctx);
    hxJpegInfo info{};
    info.addr = jpeg.data();
    info.len = static_cast<uint32_t>(jpeg.size());
    ASSERT_EQ(hxJpegDec(d.inst, &info, d.stream), hxSuccess);
    ASSERT_EQ(hxStreamSynchronize(d.stream), hxSuccess);
    EXPECT_EQ(ctx.sps.info.chroma_format, r.chroma);
    EXPECT_EQ(ctx.sps.info.width, 320u);
    hxFree(info.output_add);
  }
}

// Decodes three records in one batch, the third a copy of the first. It then decodes the same
// records again with an empty fourth record added.
TEST_F(JpegEngine, BatchDecodesEveryRecordAndReportsAnEmptyOne) {
  TESTKIT_REQUIRE_MEDIA();
  auto a = testkit::read_file(testkit::media("jpeg/set/pic0.jpg"));
  auto b = testkit::read_file(testkit::media("jpeg/set/pic1.jpg"));
  Ctx ctx;
  Decoder d(hxDecPpPlanarYuv420, ctx);
  hxJpegInfo infos[4] = {};
  infos[0].addr = a.data();
  infos[0].len = uint32_t(a.size());
  infos[1].addr = b.data();
  infos[1].len = uint32_t(b.size());
  // Copied before any decode, so entry 2 still has a null output_add and gets its own buffer from
  // the callback.
  infos[2] = infos[0];
  ASSERT_EQ(hxJpegDecBatched(d.inst, infos, 3, d.stream), hxSuccess);
  ASSERT_EQ(hxStreamSynchronize(d.stream), hxSuccess);
  EXPECT_EQ(ctx.infoCalls, 3);
  int w, h;
  auto refB = reference(b, hxDecPpPlanarYuv420, w, h);
  EXPECT_EQ(std::memcmp(infos[1].output_add, refB.data(), refB.size()), 0);
  // An entry without data fails the batch; the others are still decoded.
  ASSERT_EQ(hxJpegDecBatched(d.inst, infos, 4, d.stream), hxSuccess);
  // The batch call is still accepted; the empty entry's hxErrorInvalidValue appears only at the
  // wait.
  EXPECT_EQ(hxStreamSynchronize(d.stream), hxErrorInvalidValue);
  // In the second batch, entries 0 to 2 still held their first buffers, so onInfo allocated
  // nothing new, and each buffer is freed once here.
  for (auto& i : infos) hxFree(i.output_add);
}

// Each case uses a fresh decoder: a buffer one byte short, a stream cut to 20 bytes, and an output
// format the engine refuses. Closing a handle that no open call returned comes last.
TEST_F(JpegEngine, RefusesWhatCannotWork) {
  TESTKIT_REQUIRE_MEDIA();
  auto jpeg = testkit::read_file(testkit::media("jpeg/p420.jpg"));
  {  // an output buffer smaller than the picture: refused, nothing written past it
    Ctx ctx;
    ctx.shrink = 1;
    Decoder d(hxDecPpPlanarYuv420, ctx);
    hxJpegInfo info{};
    info.addr = jpeg.data();
    info.len = uint32_t(jpeg.size());
    ASSERT_EQ(hxJpegDec(d.inst, &info, d.stream), hxSuccess);
    // The buffer was still allocated by the callback, so it must be freed even though the decode
    // failed.
    EXPECT_EQ(hxStreamSynchronize(d.stream), hxErrorVpuOutOfBounds);
    hxFree(info.output_add);
  }
  {  // a garbled picture
    Ctx ctx;
    Decoder d(hxDecPpPlanarYuv420, ctx);
    std::vector<unsigned char> bad(jpeg.begin(), jpeg.begin() + 20);
    hxJpegInfo info{};
    info.addr = bad.data();
    info.len = uint32_t(bad.size());
    ASSERT_EQ(hxJpegDec(d.inst, &info, d.stream), hxSuccess);
    EXPECT_EQ(hxStreamSynchronize(d.stream), hxErrorVpuStreamError);
  }
  {  // formats the engine does not offer, and data before configuration
    Ctx ctx;
    Decoder d(hxDecPpPlanarOff, ctx);
    // The format is refused at configuration and the instance stays unconfigured, so the decode
    // call itself is refused at once instead of at the wait.
    EXPECT_EQ(d.configured, hxErrorVpuCodecUnsupported);
    hxJpegInfo info{};
    info.addr = jpeg.data();
    info.len = uint32_t(jpeg.size());
    EXPECT_EQ(hxJpegDec(d.inst, &info, d.stream), hxErrorVpuNotConfigured);
  }
  // The address of a local vector is a handle no open call produced, and both close calls must
  // report it as invalid.
  hxVPUInst stale = reinterpret_cast<hxVPUInst>(&jpeg);
  EXPECT_EQ(hxJpegDecClose(stale), hxErrorInvalidResourceHandle);
  EXPECT_EQ(hxJpegEncClose(stale), hxErrorInvalidResourceHandle);
}

// A picture of w x h made by libjpeg-turbo from a smooth pattern, in the
// pixel format and sampling given (TJPF_CMYK makes a CMYK JPEG).
std::vector<unsigned char> make_jpeg(int w, int h, int pixel_format, int subsamp) {
  // Component c of the pixel at column x gets x plus 7c. For RGB, column 3 gives 3, 10 and 17. A
  // pitch of 0 means tightly packed rows, and the quality is 90.
  const int bpp = tjPixelSize[pixel_format];
  std::vector<unsigned char> pixels(size_t(w) * h * bpp);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i / bpp) % w + 7 * (i % bpp));
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, pixel_format, &out, &len, subsamp, 90, 0), 0) << tjGetErrorStr2(tj);
  std::vector<unsigned char> jpeg(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// libjpeg-turbo writes a CMYK picture as YCCK; its Adobe marker's transform
// byte set to 0 makes the same file plain CMYK.
std::vector<unsigned char> as_plain_cmyk(std::vector<unsigned char> jpeg) {
  // Looks for an APP14 marker (0xFF 0xEE) whose identifier, after the two length bytes, starts at
  // offset 4 with "Adobe". The transform byte sits at offset 15: 5 identifier bytes, then 2 each
  // for version, flags0 and flags1, so 4 + 5 + 6.
  for (size_t i = 0; i + 16 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xEE && std::memcmp(&jpeg[i + 4], "Adobe", 5) == 0) {
      jpeg[i + 15] = 0;
      return jpeg;
    }
  // The picture is returned unchanged when no such marker is found.
  ADD_FAILURE() << "no Adobe marker";
  return jpeg;
}

// Each broken or oversized file is queued without error and fails at the wait with the row's
// status. asks_for_buffer tells whether the file got as far as the callbacks; if it did, each ran
// once and left an output buffer to free.
TEST_F(JpegEngine, DamagedAndOversizedFilesFailTheTask) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* label;
    std::vector<unsigned char> jpeg;
    hxError_t status;
    bool asks_for_buffer;  // false: refused before the callbacks
  };
  // 16384 is the widest picture the rows accept. One pixel more is refused before the callbacks
  // run, while 16384 decodes in full.
  const Row rows[] = {
      {"truncated", testkit::read_file(testkit::media("jpeg/bad/truncated.jpg")), hxErrorVpuStreamError, true},
      {"bit-flipped", testkit::read_file(testkit::media("jpeg/bad/bitflip.jpg")), hxErrorVpuStreamError, true},
      {"two SOI markers", testkit::read_file(testkit::media("jpeg/bad/twosoi.jpg")), hxErrorVpuStreamError, true},
      {"bogus Huffman table", testkit::read_file(testkit::media("jpeg/bad/bogushuff.jpg")), hxErrorVpuStreamError,
       true},
      {"2x2 data, 30000x30000 header", testkit::read_file(testkit::media("jpeg/bad/huge.jpg")),
       hxErrorVpuCodecUnsupported, false},
      {"2x2 data, 16000x16000 header", testkit::read_file(testkit::media("jpeg/bad/short.jpg")), hxErrorVpuStreamError,
       false},
      {"16385 wide", make_jpeg(16385, 8, TJPF_GRAY, TJSAMP_GRAY), hxErrorVpuCodecUnsupported, false},
      {"16384 wide", make_jpeg(16384, 8, TJPF_GRAY, TJSAMP_GRAY), hxSuccess, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_FALSE(r.jpeg.empty());
    Ctx ctx;
    Decoder d(hxDecPpRgb888, ctx);
    hxJpegInfo info{};
    info.addr = const_cast<unsigned char*>(r.jpeg.data());
    info.len = uint32_t(r.jpeg.size());
    ASSERT_EQ(hxJpegDec(d.inst, &info, d.stream), hxSuccess);
    EXPECT_EQ(hxStreamSynchronize(d.stream), r.status);
    EXPECT_EQ(ctx.infoCalls, r.asks_for_buffer ? 1 : 0);
    EXPECT_EQ(ctx.spsCalls, r.asks_for_buffer ? 1 : 0);
    // A buffer exists exactly when the get-info callback ran, since only onInfo allocates one.
    EXPECT_EQ(info.output_add != nullptr, r.asks_for_buffer);
    hxFree(info.output_add);
  }
}

// For each bad file, a decoder that has just failed must still decode good pictures correctly.
// This is checked first one call at a time (good, bad, good), then with all three in one batch
// whose last entry is a different good picture.
TEST_F(JpegEngine, FailedDecodeLeavesTheInstanceAsGoodAsNew) {
  TESTKIT_REQUIRE_MEDIA();
  const auto good = testkit::read_file(testkit::media("jpeg/set/pic0.jpg"));
  const auto good2 = testkit::read_file(testkit::media("jpeg/set/pic1.jpg"));
  const auto p420 = testkit::read_file(testkit::media("jpeg/p420.jpg"));
  struct Row {
    const char* label;
    std::vector<unsigned char> bad;
  };
  const Row rows[] = {
      {"frame header of 0 components", testkit::read_file(testkit::media("jpeg/bad/nocomp.jpg"))},
      {"20 bytes of a picture", std::vector<unsigned char>(p420.begin(), p420.begin() + 20)},
      {"truncated", testkit::read_file(testkit::media("jpeg/bad/truncated.jpg"))},
      {"bit-flipped", testkit::read_file(testkit::media("jpeg/bad/bitflip.jpg"))},
      {"bogus Huffman table", testkit::read_file(testkit::media("jpeg/bad/bogushuff.jpg"))},
      {"30000x30000 header", testkit::read_file(testkit::media("jpeg/bad/huge.jpg"))},
  };
  int w = 0, h = 0;
  // Both references are 4:2:0 planes. The second call overwrites w and h, which are not used
  // afterwards.
  const auto want = reference(good, hxDecPpPlanarYuv420, w, h);
  const auto want2 = reference(good2, hxDecPpPlanarYuv420, w, h);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_GT(r.bad.size(), 0u);
    Ctx ctx;
    Decoder d(hxDecPpPlanarYuv420, ctx);
    // One at a time: good, bad, good.
    hxJpegInfo info[3] = {};
    const std::vector<unsigned char>* files[3] = {&good, &r.bad, &good};
    for (int i = 0; i < 3; ++i) {
      info[i].addr = const_cast<unsigned char*>(files[i]->data());
      info[i].len = uint32_t(files[i]->size());
      ASSERT_EQ(hxJpegDec(d.inst, &info[i], d.stream), hxSuccess);
      // Only the middle, bad call may fail. i is streamed into the message so a failure names its
      // position.
      EXPECT_EQ(hxStreamSynchronize(d.stream) == hxSuccess, i != 1) << i;
    }
    for (int i : {0, 2}) {
      ASSERT_EQ(info[i].output_len, want.size());
      EXPECT_EQ(std::memcmp(info[i].output_add, want.data(), want.size()), 0) << i;
    }
    // In one batch: the entries after the bad one are decoded all the same.
    hxJpegInfo batch[3] = {};
    // A picture different from entry 0 shows that entry 2's output is its own and not left over
    // from earlier work.
    files[2] = &good2;
    for (int i = 0; i < 3; ++i) {
      batch[i].addr = const_cast<unsigned char*>(files[i]->data());
      batch[i].len = uint32_t(files[i]->size());
    }
    ASSERT_EQ(hxJpegDecBatched(d.inst, batch, 3, d.stream), hxSuccess);
    // The bad entry's failure is reported at the wait, yet entry 2 is checked below for a full
    // decode.
    EXPECT_NE(hxStreamSynchronize(d.stream), hxSuccess);
    ASSERT_EQ(batch[2].output_len, want2.size());
    EXPECT_EQ(std::memcmp(batch[2].output_add, want2.data(), want2.size()), 0);
    // Each row has its own Decoder and Ctx, so every buffer made for this row, including any for
    // the bad entry, is freed here before the fixture's leak check.
    for (auto* set : {info, batch})
      for (int i = 0; i < 3; ++i) hxFree(set[i].output_add);
  }
}

// Checks the colour space the stream-info callback reports on an RGB decoder, including colour
// spaces the engine will not convert. The two Pillow files must also report 4:2:0 and their 33x17
// size.
TEST_F(JpegEngine, StreamInfoCallbackSeesTheColourSpace) {
  TESTKIT_REQUIRE_MEDIA();
  struct Row {
    const char* label;
    std::vector<unsigned char> jpeg;
    uint32_t color;
    bool pillow = false;  // 33x17, 4:2:0 told
  };
  const Row rows[] = {
      {"YCbCr", testkit::read_file(testkit::media("jpeg/p420.jpg")), hxJpegColorYCbCr},
      {"grey", testkit::read_file(testkit::media("jpeg/grey.jpg")), hxJpegColorGray},
      {"RGB", testkit::read_file(testkit::media("jpeg/bad/rgb.jpg")), hxJpegColorRgb},
      {"YCCK", make_jpeg(32, 16, TJPF_CMYK, TJSAMP_444), hxJpegColorYcck},
      {"CMYK", as_plain_cmyk(make_jpeg(32, 16, TJPF_CMYK, TJSAMP_444)), hxJpegColorCmyk},
      // As Pillow writes 4:2:0 (the first component 2x2, the others 1x1),
      // a sampling libjpeg-turbo does not name.
      {"CMYK 4:2:0, Pillow", testkit::read_file(testkit::media("jpeg/colour/cmyk420.jpg")), hxJpegColorCmyk, true},
      {"YCCK 4:2:0, Pillow", testkit::read_file(testkit::media("jpeg/colour/ycck420.jpg")), hxJpegColorYcck, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_FALSE(r.jpeg.empty());
    Ctx ctx;
    Decoder d(hxDecPpRgb888, ctx);
    hxJpegInfo info{};
    info.addr = const_cast<unsigned char*>(r.jpeg.data());
    info.len = uint32_t(r.jpeg.size());
    ASSERT_EQ(hxJpegDec(d.inst, &info, d.stream), hxSuccess);
    hxStreamSynchronize(d.stream);  // CMYK to RGB is not offered; the callback came first
    EXPECT_EQ(ctx.spsCalls, 1);
    EXPECT_EQ(ctx.sps.info.format, r.color);
    if (r.pillow) {
      EXPECT_EQ(ctx.sps.info.chroma_format, uint32_t{hxChromaFormat420});
      EXPECT_EQ(ctx.sps.info.width, 33u);
      EXPECT_EQ(ctx.sps.info.height, 17u);
    }
    hxFree(info.output_add);
  }
}

// One picture decoded by `d`; the buffer the get-info callback gets is
// exactly output_len bytes. The status of the stream's wait; *out holds the
// picture when it is 0.
hxError_t decode_one(Decoder& d, const std::vector<unsigned char>& jpeg, std::vector<unsigned char>* out) {
  // The output is copied out only on success, and the callback's buffer is freed in every case, so
  // callers have nothing to free.
  hxJpegInfo info{};
  info.addr = const_cast<unsigned char*>(jpeg.data());
  info.len = static_cast<uint32_t>(jpeg.size());
  EXPECT_EQ(hxJpegDec(d.inst, &info, d.stream), hxSuccess);
  const hxError_t e = hxStreamSynchronize(d.stream);
  if (e == hxSuccess && out != nullptr) {
    const auto* p = static_cast<const unsigned char*>(info.output_add);
    out->assign(p, p + info.output_len);
  }
  hxFree(info.output_add);
  return e;
}

// libjpeg-turbo's own planes of a picture (each line of a plane padded to
// whole samples) and its RGB decode.
struct OwnDecode {
  // w, h and subsamp come from the header. yuv holds all the planes back to back with row
  // alignment 1, and rgb holds packed RGB.
  int w = 0, h = 0, subsamp = 0;
  std::vector<unsigned char> yuv, rgb;
  // Plane p starts after the sizes of planes 0 to p-1. For a 4x4 4:2:0 picture, plane 1 starts at
  // 16 and plane 2 at 20.
  const unsigned char* plane(int p) const {
    size_t off = 0;
    for (int i = 0; i < p; ++i) off += tjPlaneSizeYUV(i, w, 0, h, subsamp);
    return yuv.data() + off;
  }
  // Rows are indexed by tjPlaneWidth, the plane's padded width, which may be wider than the
  // picture, not by w.
  unsigned char sample(int p, int x, int y) const { return plane(p)[size_t(y) * tjPlaneWidth(p, w, subsamp) + x]; }
};

OwnDecode own_decode(const std::vector<unsigned char>& jpeg) {
  OwnDecode o;
  tjhandle tj = tjInitDecompress();
  int cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &o.w, &o.h, &o.subsamp, &cs), 0);
  o.yuv.resize(tjBufSizeYUV2(o.w, 1, o.h, o.subsamp));
  EXPECT_EQ(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), o.yuv.data(), o.w, 1, o.h, 0), 0);
  o.rgb.resize(size_t(o.w) * o.h * 3);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), o.rgb.data(), o.w, 0, o.h, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return o;
}

// What the engine must write in `format`: luma as decoded; chroma sample
// (x, y) of a plane whose samples cover ox x oy pixels is the decoded sample
// covering pixel (x * ox, y * oy) (128 for a grey picture); RGB as decoded.
std::vector<unsigned char> expected_output(const OwnDecode& o, int format) {
  const int w = o.w, h = o.h;
  std::vector<unsigned char> out;
  // The RGB formats come last in the enum, from hxDecPpRgb888Planer on. order gives, for each
  // output channel, its source channel: R,G,B or B,G,R.
  if (format >= hxDecPpRgb888Planer) {
    const bool bgr = format == hxDecPpBgr888Planer || format == hxDecPpBgr888;
    const int order[3] = {bgr ? 2 : 0, 1, bgr ? 0 : 2};
    // From hxDecPpRgb888 on the output is packed, pixel by pixel. The two formats below it are
    // planar, one whole channel after another.
    if (format >= hxDecPpRgb888) {
      for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int c : order) out.push_back(o.rgb[3 * i + c]);
    } else {
      for (int c : order)
        for (size_t i = 0; i < size_t(w) * h; ++i) out.push_back(o.rgb[3 * i + c]);
    }
    return out;
  }
  // Luma is taken at picture size, without the plane's row padding.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back(o.sample(0, x, y));
  if (format == hxDecPpPlanarYuv400) return out;
  const bool grey = o.subsamp == TJSAMP_GRAY;
  // tjMCUWidth and tjMCUHeight are 8 per chroma sample, so 4:2:0 gives hs 2 and vs 2, 4:1:1 gives
  // hs 4 and vs 1, and grey gives 1 and 1.
  const int hs = tjMCUWidth[o.subsamp] / 8, vs = tjMCUHeight[o.subsamp] / 8;
  int ox = 2, oy = 2;  // I420, NV12
  if (format == hxDecPpPlanarYuv444) ox = oy = 1;
  // Unchanged keeps the source's sampling, and a grey source has no chroma planes, so its output
  // is luma alone.
  if (format == hxDecPpPlanarUnchanged) {
    if (grey) return out;
    ox = hs;
    oy = vs;
  }
  // Chroma plane sizes round up: a 5x3 picture in I420 gives cw 3 and ch 2.
  const int cw = (w + ox - 1) / ox, ch = (h + oy - 1) / oy;
  std::vector<unsigned char> u, v;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      // Output sample (x, y) covers pixel (x*ox, y*oy), and dividing by the source factors finds
      // the source sample covering it. For I420 from a 4:1:1 source, x = 3 maps to pixel 6 and
      // source column 6/4 = 1, and y = 1 maps to row 2 and source row 2/1 = 2.
      u.push_back(grey ? 128 : o.sample(1, x * ox / hs, y * oy / vs));
      v.push_back(grey ? 128 : o.sample(2, x * ox / hs, y * oy / vs));
    }
  // NV12 interleaves U and V. The other planar formats write the whole U plane here and append V
  // after the loop.
  for (size_t i = 0; i < u.size(); ++i) {
    if (format == hxDecPpPlanarNv12) {
      out.push_back(u[i]);
      out.push_back(v[i]);
    } else {
      out.push_back(u[i]);
    }
  }
  if (format != hxDecPpPlanarNv12) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Every small picture of every sampling decodes in every format into an
// output buffer of exactly its size (the sanitizer builds see any byte
// written or read past a plane).
TEST_F(JpegEngine, SmallPicturesOfEverySamplingDecodeInEveryFormat) {
  const int formats[] = {hxDecPpPlanarYuv420, hxDecPpPlanarNv12,   hxDecPpPlanarUnchanged,
                         hxDecPpPlanarYuv444, hxDecPpPlanarYuv400, hxDecPpRgb888Planer,
                         hxDecPpBgr888Planer, hxDecPpRgb888,       hxDecPpBgr888};
  const struct {
    const char* label;
    int pixel_format, subsamp;
  } samplings[] = {{"4:4:4", TJPF_RGB, TJSAMP_444}, {"4:2:2", TJPF_RGB, TJSAMP_422}, {"4:2:0", TJPF_RGB, TJSAMP_420},
                   {"4:4:0", TJPF_RGB, TJSAMP_440}, {"4:1:1", TJPF_RGB, TJSAMP_411}, {"grey", TJPF_GRAY, TJSAMP_GRAY}};
  // ctx is sized once and never grows, so the addresses each Decoder registered for its callbacks
  // stay valid. One decoder per format is reused for all 864 pictures, so each must stay correct
  // after earlier pictures of other sizes and samplings.
  std::vector<Ctx> ctx(std::size(formats));
  std::vector<std::unique_ptr<Decoder>> decoders;
  for (size_t f = 0; f < std::size(formats); ++f) decoders.push_back(std::make_unique<Decoder>(formats[f], ctx[f]));
  for (const auto& s : samplings) {
    for (int w = 1; w <= 12; ++w) {
      for (int h = 1; h <= 12; ++h) {
        SCOPED_TRACE(std::string(s.label) + " " + std::to_string(w) + "x" + std::to_string(h));
        const auto jpeg = make_jpeg(w, h, s.pixel_format, s.subsamp);
        const OwnDecode own = own_decode(jpeg);
        for (size_t f = 0; f < std::size(formats); ++f) {
          SCOPED_TRACE("format " + std::to_string(formats[f]));
          std::vector<unsigned char> got;
          ASSERT_EQ(decode_one(*decoders[f], jpeg, &got), hxSuccess);
          ASSERT_TRUE(got == expected_output(own, formats[f]));
        }
      }
    }
  }
}

// Pictures the engine does not decode, or not in the format asked for, are
// refused with hxErrorVpuCodecUnsupported before any output buffer is asked
// for; RGB-coded pictures still decode to the RGB formats.
TEST_F(JpegEngine, KindsAndColourSpacesNotOfferedAreRefused) {
  TESTKIT_REQUIRE_MEDIA();
  const auto shape = [](const char* name) {
    return testkit::read_file(testkit::media(std::string("jpeg/shapes/") + name));
  };
  struct Row {
    const char* label;
    std::vector<unsigned char> jpeg;
    bool sees_info;    // the stream-info callback runs
    bool rgb_decodes;  // the RGB formats decode it
  };
  const Row rows[] = {
      {"RGB-coded 4:4:4", testkit::read_file(testkit::media("jpeg/bad/rgb.jpg")), true, true},
      {"RGB-coded 4:2:0", shape("rgb420_base_35x18.jpg"), true, true},
      {"YCCK 4:4:4", make_jpeg(32, 16, TJPF_CMYK, TJSAMP_444), true, false},
      {"YCCK 4:2:0", make_jpeg(33, 17, TJPF_CMYK, TJSAMP_420), true, false},
      {"CMYK 4:2:0", as_plain_cmyk(make_jpeg(33, 17, TJPF_CMYK, TJSAMP_420)), true, false},
      {"CMYK 4:2:0 as Pillow writes it", testkit::read_file(testkit::media("jpeg/colour/cmyk420.jpg")), true, false},
      {"YCCK 4:2:0 as Pillow writes it", testkit::read_file(testkit::media("jpeg/colour/ycck420.jpg")), true, false},
      {"RGB-coded 4:4:0", shape("rgb440_base_35x18.jpg"), true, true},
      {"RGB-coded 4:1:1", shape("rgb411_base_35x18.jpg"), true, true},
      {"4:1:0", shape("s410_base_17x13.jpg"), false, false},
      {"3x1", shape("s31_base_17x13.jpg"), false, false},
      {"lossless", shape("lossless_base_17x13.jpg"), false, false},
      {"12-bit", shape("p12_base_17x13.jpg"), false, false},
  };
  for (const Row& r : rows) {
    ASSERT_FALSE(r.jpeg.empty()) << r.label;
    // Walks every format value from hxDecPpPlanarYuv420 to hxDecPpBgr888, skipping
    // hxDecPpPlanarOff and hxDecPpRgbOn.
    for (int format = hxDecPpPlanarYuv420; format <= hxDecPpBgr888; ++format) {
      if (format == hxDecPpPlanarOff || format == hxDecPpRgbOn) continue;
      SCOPED_TRACE(std::string(r.label) + " format " + std::to_string(format));
      // Only RGB-coded pictures decode, and only to the RGB formats. Every other case must be
      // refused before the get-info callback, so no buffer is ever made for it.
      const bool decodes = r.rgb_decodes && format >= hxDecPpRgb888Planer;
      Ctx ctx;
      Decoder d(format, ctx);
      std::vector<unsigned char> got;
      EXPECT_EQ(decode_one(d, r.jpeg, &got), decodes ? hxSuccess : hxErrorVpuCodecUnsupported);
      // The colour-space rows reach the stream-info callback even when they are refused; the
      // unsupported kinds are refused before it.
      EXPECT_EQ(ctx.spsCalls, r.sees_info ? 1 : 0);
      EXPECT_EQ(ctx.infoCalls, decodes ? 1 : 0);
      if (decodes) {
        EXPECT_TRUE(got == expected_output(own_decode(r.jpeg), format));
      }
    }
  }
}

// Three cases: the hxJpegDecOpen spec makes the open fail with hxErrorUnknown and leaves inst
// null. The hxJpegDecConfig spec fails the first config call and lets the repeat succeed. The spec
// with a third field makes hxJpegEncOpen return hxErrorNoMemory.
TEST_F(JpegEngine, InjectedFaults) {
  struct Row {
    const char* spec;
    const char* failing;
  } rows[] = {{"hxJpegDecOpen:1", "open"}, {"hxJpegDecConfig:1", "config"}, {"hxJpegEncOpen:1:10007", "encopen"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.spec);
    ASSERT_EQ(hx::testing::set_faults(r.spec), hxSuccess);
    hxVPUInst inst = nullptr;
    if (std::string(r.failing) == "encopen") {
      EXPECT_EQ(hxJpegEncOpen(&inst), hxErrorNoMemory);
      continue;
    }
    const hxError_t open = hxJpegDecOpen(&inst, 0);
    if (std::string(r.failing) == "open") {
      EXPECT_EQ(open, hxErrorUnknown);
      EXPECT_EQ(inst, nullptr);
      continue;
    }
    ASSERT_EQ(open, hxSuccess);
    hxVPUDecParameterType cfg{};
    cfg.code_type = hxVpuJpeg;
    EXPECT_EQ(hxJpegDecConfig(inst, hxSetDecAll, &cfg), hxErrorUnknown);
    EXPECT_EQ(hxJpegDecConfig(inst, hxSetDecAll, &cfg), hxSuccess);
    EXPECT_EQ(hxJpegDecClose(inst), hxSuccess);
  }
}

// Waits, with a bound, for a call that must return; a call still waiting is
// a failure (its thread is left behind).
template <class Call>
hxError_t within_bound(Call call) {
  // The promise is shared so it outlives this function when the wait times out; the detached
  // thread may still set it after the return.
  auto done = std::make_shared<std::promise<hxError_t>>();
  auto result = done->get_future();
  std::thread([done, call] { done->set_value(call()); }).detach();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits";
    return hxErrorUnknown;
  }
  return result.get();
}

// A w x h picture of 4:2:0 samples, compressed by libjpeg-turbo.
std::vector<unsigned char> make_jpeg(int w, int h) {
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  // Byte i is 7i XOR (i >> 11), truncated to a byte. Byte 3 is 21, and byte 2048 is 14336 XOR 1,
  // truncated to 1.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 7) ^ (i >> 11));
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &len, TJSAMP_420, 90, 0), 0);
  std::vector<unsigned char> jpeg(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Configures `enc` for w x h pictures of `pixfmt` and makes `info` ready for
// one picture: managed input of exactly pic_size bytes, an output buffer of
// stream_buf_size. The configuration as the engine filled it.
hxVPUEncParamterType configure_encoder(hxVPUInst enc, uint32_t w, uint32_t h, int pixfmt, hxJpegInfo& info) {
  // hxJpegEncConfig writes planar_size back into cfg, and those sizes set both allocations as well
  // as len and output_len.
  hxVPUEncParamterType cfg{};
  cfg.code_type = hxVpuJpeg;
  cfg.width = w;
  cfg.height = h;
  cfg.pixfmt = pixfmt;
  cfg.padding_pixfmt = hxFormatNone;
  EXPECT_EQ(hxJpegEncConfig(enc, hxSetEncAll, &cfg), hxSuccess);
  info = hxJpegInfo{};
  EXPECT_EQ(hxMallocManaged(&info.addr, cfg.planar_size.pic_size, 1), hxSuccess);
  EXPECT_EQ(hxMallocManaged(&info.output_add, cfg.planar_size.stream_buf_size, 1), hxSuccess);
  info.len = cfg.planar_size.pic_size;
  info.Width = w;
  info.Height = h;
  info.output_len = cfg.planar_size.stream_buf_size;
  return cfg;
}

// A task whose working memory cannot be had ends with the engine's
// out-of-memory code at the stream's wait, and closing the instance returns.
TEST_F(JpegEngine, TaskWithoutMemoryEndsWithTheOutOfMemoryCode) {
  constexpr size_t kLarge = size_t(1) << 20;  // allocations from this size on fail
  const int W = 1024, H = 1024;
  const auto jpeg = make_jpeg(W, H);
  // Decode: the planar and converted outputs take a working picture.
  for (int format : {hxDecPpRgb888Planer, hxDecPpPlanarNv12}) {
    SCOPED_TRACE(format);
    Ctx ctx;
    hxVPUInst inst = nullptr;
    hxStream_t s = nullptr;
    ASSERT_EQ(hxJpegDecOpen(&inst, 0), hxSuccess);
    ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
    hxVPUDecParameterType cfg{};
    cfg.code_type = hxVpuJpeg;
    cfg.pp_planar_flag = format;
    cfg.padding_pixfmt = hxFormatNone;
    ASSERT_EQ(hxJpegDecConfig(inst, hxSetDecAll, &cfg), hxSuccess);
    ctx.info.context = &ctx;
    hxVPUSpecialCallback cb{hxJpegGetInfoCb, onInfo, &ctx.info};
    ASSERT_EQ(hxJpegDecConfig(inst, hxSetActionCallBack, &cb), hxSuccess);
    hxJpegInfo info{};
    info.addr = const_cast<unsigned char*>(jpeg.data());
    info.len = static_cast<uint32_t>(jpeg.size());
    hxError_t queued, waited;
    {
      // Allocations of kLarge bytes and up are refused only while refuse is in scope, so both the
      // queueing and the wait run under it. A 1024x1024 working picture is over 1 MiB in either
      // format.
      testkit::RefuseNew refuse(kLarge);
      queued = hxJpegDec(inst, &info, s);
      // The wait runs on another thread with a time bound, so a task stuck after the failed
      // allocation shows up as a failure instead of hanging the run.
      waited = within_bound([s] { return hxStreamSynchronize(s); });
    }
    EXPECT_EQ(queued, hxSuccess);
    EXPECT_EQ(waited, hxErrorNoMemory);
    EXPECT_EQ(within_bound([inst] { return hxJpegDecClose(inst); }), hxSuccess);
    EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
    EXPECT_EQ(hxFree(info.output_add), hxSuccess);
  }
  // Encode: semi-planar input takes a working copy of its chroma.
  {
    // 2048x2048 semi-planar input has 2048 x 1024 = 2 MiB of chroma, above kLarge, so its working
    // copy cannot be allocated.
    const uint32_t EW = 2048, EH = 2048;
    hxVPUInst enc = nullptr;
    hxStream_t s = nullptr;
    ASSERT_EQ(hxJpegEncOpen(&enc), hxSuccess);
    ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
    hxJpegInfo info{};
    const hxVPUEncParamterType cfg = configure_encoder(enc, EW, EH, hxEncYuv420SemiPlanar, info);
    ASSERT_NE(info.addr, nullptr);
    std::memset(info.addr, 128, cfg.planar_size.pic_size);
    hxError_t queued, waited;
    {
      testkit::RefuseNew refuse(kLarge);
      queued = hxJpegEncPutFrame(enc, &info, s);
      waited = within_bound([s] { return hxStreamSynchronize(s); });
    }
    EXPECT_EQ(queued, hxSuccess);
    EXPECT_EQ(waited, hxErrorNoMemory);
    // The failed picture left no image; the next one encodes.
    ASSERT_EQ(hxJpegEncGetOutput(enc, &info, s), hxSuccess);
    EXPECT_EQ(hxStreamSynchronize(s), hxErrorNotReady);
    // The retry reuses the same info buffers, now outside refuse's scope.
    ASSERT_EQ(hxJpegEncPutFrame(enc, &info, s), hxSuccess);
    ASSERT_EQ(hxJpegEncGetOutput(enc, &info, s), hxSuccess);
    EXPECT_EQ(hxStreamSynchronize(s), hxSuccess);
    EXPECT_EQ(within_bound([enc] { return hxJpegEncClose(enc); }), hxSuccess);
    EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
    EXPECT_EQ(hxFree(info.addr), hxSuccess);
    EXPECT_EQ(hxFree(info.output_add), hxSuccess);
  }
}

// Every small picture encodes from an input of exactly its size, planar and
// semi-planar, into an image of that size (the sanitizer builds see any byte
// read past the input).
TEST_F(JpegEngine, SmallPicturesEncodeAtEverySize) {
  hxStream_t s = nullptr;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  tjhandle tj = tjInitDecompress();
  for (const int pixfmt : {hxEncYuv420Planar, hxEncYuv420SemiPlanar}) {
    for (uint32_t w = 1; w <= 12; ++w) {
      for (uint32_t h = 1; h <= 12; ++h) {
        SCOPED_TRACE(std::to_string(pixfmt) + ": " + std::to_string(w) + "x" + std::to_string(h));
        hxVPUInst enc = nullptr;
        ASSERT_EQ(hxJpegEncOpen(&enc), hxSuccess);
        hxJpegInfo info{};
        // A new encoder for every size, configured for exactly this picture and closed at the end
        // of the iteration.
        const hxVPUEncParamterType cfg = configure_encoder(enc, w, h, pixfmt, info);
        ASSERT_NE(info.addr, nullptr);
        for (uint32_t i = 0; i < cfg.planar_size.pic_size; ++i)
          static_cast<unsigned char*>(info.addr)[i] = i * 37 % 251;
        // PutFrame and GetOutput are both queued on s before a single wait. The delivered image's
        // size comes back in output_len, which is what tjDecompressHeader3 is given.
        EXPECT_EQ(hxJpegEncPutFrame(enc, &info, s), hxSuccess);
        EXPECT_EQ(hxJpegEncGetOutput(enc, &info, s), hxSuccess);
        EXPECT_EQ(hxStreamSynchronize(s), hxSuccess);
        int dw = 0, dh = 0, sub = 0, cs = 0;
        EXPECT_EQ(
            tjDecompressHeader3(tj, static_cast<unsigned char*>(info.output_add), info.output_len, &dw, &dh, &sub, &cs),
            0);
        EXPECT_EQ(dw, int(w));
        EXPECT_EQ(dh, int(h));
        EXPECT_EQ(hxJpegEncClose(enc), hxSuccess);
        hxFree(info.addr);
        hxFree(info.output_add);
      }
    }
  }
  tjDestroy(tj);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
}

TEST_F(JpegEngine, EncodeRoundTripAndFrameCounter) {
  TESTKIT_REQUIRE_MEDIA();
  const uint32_t W = 320, H = 240;
  auto raw = testkit::read_file(testkit::media("clip_320x240.yuv"));
  // I420 is a full luma plane plus two quarter-size chroma planes: 320 x 240 x 3 / 2 = 115200
  // bytes per picture. The clip must hold at least three.
  const size_t pic = W * H * 3 / 2;
  ASSERT_GE(raw.size(), 3 * pic);
  void* input = nullptr;
  ASSERT_EQ(hxMallocManaged(&input, 3 * pic, 1), hxSuccess);
  ASSERT_EQ(hxMemcpy(input, raw.data(), 3 * pic, hxMemcpyHostToDevice), hxSuccess);

  // A second instance used only to read the value of control type 0x100 before and after enc's
  // work.
  hxVPUInst counter = nullptr;
  ASSERT_EQ(hxJpegEncOpen(&counter), hxSuccess);
  uint64_t before = 1;
  ASSERT_EQ(hxJpegEncConfig(counter, static_cast<hxVPUControlType>(0x100), &before), hxSuccess);

  hxVPUInst enc = nullptr;
  hxStream_t s = nullptr;
  ASSERT_EQ(hxStreamCreate(&s), hxSuccess);
  ASSERT_EQ(hxJpegEncOpen(&enc), hxSuccess);
  hxVPUEncParamterType cfg{};
  cfg.code_type = hxVpuJpeg;
  cfg.width = W;
  cfg.height = H;
  cfg.pixfmt = hxEncYuv420Planar;
  cfg.frame_order_type = 1;
  cfg.qpmax = static_cast<uint32_t>(-127);
  cfg.padding_pixfmt = hxFormatNone;
  ASSERT_EQ(hxJpegEncConfig(enc, hxSetEncAll, &cfg), hxSuccess);
  EXPECT_EQ(cfg.planar_size.pic_size, pic);
  ASSERT_GT(cfg.planar_size.stream_buf_size, 0u);
  hxJpegInfo info{};
  ASSERT_EQ(hxMallocManaged(&info.output_add, cfg.planar_size.stream_buf_size, 1), hxSuccess);
  tjhandle tj = tjInitDecompress();
  // Each of the three pictures is encoded, decoded back by libjpeg-turbo, and must stay above 35
  // dB PSNR against its source.
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    info.addr = static_cast<unsigned char*>(input) + p * pic;
    info.len = cfg.planar_size.pic_size;
    info.Width = W;
    info.Height = H;
    info.output_len = cfg.planar_size.stream_buf_size;
    ASSERT_EQ(hxJpegEncPutFrame(enc, &info, s), hxSuccess);
    ASSERT_EQ(hxJpegEncGetOutput(enc, &info, s), hxSuccess);
    ASSERT_EQ(hxStreamSynchronize(s), hxSuccess);
    ASSERT_GT(info.output_len, 100u);
    std::vector<unsigned char> back(pic);
    ASSERT_EQ(
        tjDecompressToYUV2(tj, static_cast<unsigned char*>(info.output_add), info.output_len, back.data(), W, 1, H, 0),
        0);
    EXPECT_GT(hxtest::psnr(back.data(), raw.data() + p * pic, pic), 35.0);
  }
  tjDestroy(tj);
  // An output buffer too small for the image is refused.
  info.addr = input;
  // 16 bytes cannot hold the image. PutFrame is still accepted, and the wait reports
  // hxErrorVpuOutOfBounds.
  info.output_len = 16;
  ASSERT_EQ(hxJpegEncPutFrame(enc, &info, s), hxSuccess);
  ASSERT_EQ(hxJpegEncGetOutput(enc, &info, s), hxSuccess);
  EXPECT_EQ(hxStreamSynchronize(s), hxErrorVpuOutOfBounds);
  // A picture running past its allocation is refused before any work.
  info.addr = static_cast<unsigned char*>(input) + 2 * pic + 1;
  EXPECT_EQ(hxJpegEncPutFrame(enc, &info, s), hxErrorVpuOutOfBounds);

  // A picture whose size is not the configured one fails and leaves no image
  // behind (not the last picture's); the next picture encodes as on a new instance.
  info.addr = input;
  info.output_len = cfg.planar_size.stream_buf_size;
  // Half the configured width with an unchanged len: the frame is queued, then fails at the wait
  // with hxErrorInvalidValue.
  info.Width = W / 2;
  ASSERT_EQ(hxJpegEncPutFrame(enc, &info, s), hxSuccess);
  ASSERT_EQ(hxJpegEncGetOutput(enc, &info, s), hxSuccess);
  EXPECT_EQ(hxStreamSynchronize(s), hxErrorInvalidValue);
  EXPECT_EQ(info.output_len, cfg.planar_size.stream_buf_size);  // nothing delivered
  info.Width = W;
  ASSERT_EQ(hxJpegEncPutFrame(enc, &info, s), hxSuccess);
  ASSERT_EQ(hxJpegEncGetOutput(enc, &info, s), hxSuccess);
  ASSERT_EQ(hxStreamSynchronize(s), hxSuccess);
  {
    std::vector<unsigned char> back(pic);
    tjhandle dec = tjInitDecompress();
    ASSERT_EQ(
        tjDecompressToYUV2(dec, static_cast<unsigned char*>(info.output_add), info.output_len, back.data(), W, 1, H, 0),
        0);
    tjDestroy(dec);
    EXPECT_GT(hxtest::psnr(back.data(), raw.data(), pic), 35.0);
  }

  uint64_t after = 1;
  ASSERT_EQ(hxJpegEncConfig(counter, static_cast<hxVPUControlType>(0x100), &after), hxSuccess);
  // Seven puts were made on enc between the two readings; the counter instance must report a gain
  // of five across them.
  EXPECT_EQ(after - before, 5u);
  EXPECT_EQ(hxJpegEncClose(enc), hxSuccess);
  EXPECT_EQ(hxJpegEncClose(counter), hxSuccess);
  EXPECT_EQ(hxStreamDestroy(s), hxSuccess);
  hxFree(info.output_add);
  hxFree(input);
}

}  // namespace
