// JPEG files of every shape cjpeg writes (platform/testmedia's jpeg/shapes:
// each sampling, grey and RGB-coded; baseline, progressive, arithmetic and
// with restart markers; from 1x1 to odd sizes), each decoded by the decode
// testbench in every output format and compared with djpeg's decode of the
// same file (RGB-coded pictures: the RGB formats, the others refused naming
// the colour kind); kinds the tool refuses, CMYK and YCCK pictures, kinds the
// engine does not decode and damaged files end with their line and status.
//
// djpeg as the oracle: RGB outputs are its RGB output; the YUV planes are its
// output of the same file relabelled as RGB-coded (an Adobe segment with no
// colour transform in place of the JFIF one), which with -nosmooth gives the
// decoded luma and chroma samples, each repeated over the pixels it covers.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "jpeg_fixture.h"
#include "jpeg_samples.h"
#include "testkit/media.h"
#include "testkit/process.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char VIDRIG_BIN[];

namespace {

using Bytes = std::vector<uint8_t>;

// One kind of picture of the shapes folder: its name, the pixels one chroma
// sample covers, and how the tool ends on it.
struct Kind {
  const char* name;
  int hs, vs;              // 0, 0: grey
  const char* refusal;     // the tool's line, status 1; null: decoded
  bool rgb_coded = false;  // decoded to the RGB formats only
};
const Kind kKinds[] = {
    {"s420", 2, 2, nullptr},
    {"s440", 1, 2, nullptr},
    {"s411", 4, 1, nullptr},
    {"grey", 0, 0, nullptr},
    {"rgb420", 2, 2, nullptr, true},
    {"rgb440", 1, 2, nullptr, true},
    {"rgb411", 4, 1, nullptr, true},
    {"s422", 2, 1, "not support YUV422P or YUV444P\n"},
    {"s444", 1, 1, "not support YUV422P or YUV444P\n"},
    {"rgb444", 1, 1, "not support YUV422P or YUV444P\n", true},
};
constexpr int kFirstRgbFormat = 7;  // 7 to 10: the RGB formats
const char* const kModes[] = {"prog", "arith", "progarith", "rst"};
const char* const kBaseSizes[] = {"1x1", "2x3", "3x3", "1x33", "33x1", "9x2", "17x13", "35x18", "48x32"};
const char* const kModeSizes[] = {"17x13", "35x18"};
const int kFormats[] = {0, 1, 4, 5, 6, 7, 8, 9, 10};

std::string shape(const std::string& name) { return jpeg_picture("shapes/" + name + ".jpg"); }

// The shapes of a kind: baseline at every size, each other mode at two.
// Refused kinds are tried at fewer (the tool refuses them before any decode,
// whatever the size and coding): baseline at the smallest and a larger size,
// progressive arithmetic at one.
std::vector<std::string> shapes_of(const Kind& k) {
  std::vector<std::string> names;
  if (k.refusal) {
    for (const char* shape : {"_base_1x1", "_base_35x18", "_progarith_17x13"})
      names.push_back(k.name + std::string(shape));
    return names;
  }
  for (const char* size : kBaseSizes) names.push_back(std::string(k.name) + "_base_" + size);
  for (const char* mode : kModes)
    for (const char* size : kModeSizes) names.push_back(std::string(k.name) + "_" + mode + "_" + size);
  return names;
}

// A PNM picture (P5 grey or P6 RGB, 8 bits).
struct Pnm {
  int w = 0, h = 0, channels = 0;
  Bytes px;
  uint8_t at(int x, int y, int c) const { return px[(size_t(y) * w + x) * channels + c]; }
};

Pnm read_pnm(const Bytes& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  Pnm p;
  char kind = 0;
  int maxval = 0, used = 0;
  if (std::sscanf(text.c_str(), "P%c %d %d %d%n", &kind, &p.w, &p.h, &maxval, &used) != 4 || maxval != 255) return {};
  p.channels = kind == '6' ? 3 : 1;
  const size_t start = size_t(used) + 1, size = size_t(p.w) * p.h * p.channels;
  if (text.size() != start + size) return {};
  p.px.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return p;
}

// The file with its JFIF segment replaced by an Adobe one saying "no colour
// transform": decoders then take its three components as R, G and B.
Bytes relabelled_as_rgb(const Bytes& jpeg) {
  static const uint8_t adobe[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), std::begin(adobe), std::end(adobe));
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const uint8_t marker = jpeg[i + 1];
    const size_t end = i + 2 + ((size_t(jpeg[i + 2]) << 8) | jpeg[i + 3]);
    if (marker == 0xDA || end > jpeg.size()) break;  // the scans: kept whole
    if (marker != 0xE0) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.begin() + end);
    i = end;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i), jpeg.end());
  return out;
}

// What every output format must hold for one picture, from djpeg.
struct Oracle {
  int w = 0, h = 0;
  Pnm rgb;  // RGB (grey: one channel, the luma)
  Pnm own;  // luma and chroma, each sample repeated over its pixels (grey: none)

  uint8_t luma(int x, int y) const { return own.channels ? own.at(x, y, 0) : rgb.at(x, y, 0); }
  uint8_t chroma(int x, int y, int c) const { return own.channels ? own.at(x, y, c) : 128; }

  // Chroma planes of cw x ch samples, sample (x, y) taken at pixel (x * sx, y * sy).
  Bytes chroma_planes(int cw, int ch, int sx, int sy, bool interleaved) const {
    Bytes u, v;
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x) {
        u.push_back(chroma(x * sx, y * sy, 1));
        v.push_back(chroma(x * sx, y * sy, 2));
      }
    if (!interleaved) {
      u.insert(u.end(), v.begin(), v.end());
      return u;
    }
    Bytes uv;
    for (size_t i = 0; i < u.size(); ++i) uv.insert(uv.end(), {u[i], v[i]});
    return uv;
  }

  Bytes expected(int format, const Kind& k) const {
    Bytes out;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out.push_back(luma(x, y));
    const int cw2 = (w + 1) / 2, ch2 = (h + 1) / 2;
    Bytes c;
    switch (format) {
      case 0:
      case 1:
        c = chroma_planes(cw2, ch2, 2, 2, format == 1);
        break;
      case 4:  // the picture's own sampling
        if (k.hs) c = chroma_planes((w + k.hs - 1) / k.hs, (h + k.vs - 1) / k.vs, k.hs, k.vs, false);
        break;
      case 5:
        c = chroma_planes(w, h, 1, 1, false);
        break;
      case 6:
        break;
      default: {  // RGB: planar 7 and 8, packed 9 and 10
        out.clear();
        const bool bgr = format == 8 || format == 10, packed = format >= 9;
        const int order[3] = {bgr ? 2 : 0, 1, bgr ? 0 : 2};
        const auto value = [&](int x, int y, int ch) { return rgb.at(x, y, rgb.channels == 3 ? ch : 0); };
        if (packed) {
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              for (int c3 : order) out.push_back(value(x, y, c3));
        } else {
          for (int c3 : order)
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) out.push_back(value(x, y, c3));
        }
      }
    }
    out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

// djpeg's decodes of the shapes, written into `folder` by one shell (a
// process per file costs more than the test's own work): NAME.rgb.pnm, its
// RGB output (a grey picture's: its luma), and for a YCbCr picture
// NAME.own.pnm, the relabelled file's output with -nosmooth.
void run_djpeg(const std::vector<std::pair<std::string, const Kind*>>& shapes, const std::string& folder) {
  std::string script = "set -e\n";
  for (const auto& [name, kind] : shapes) {
    const std::string base = "'" + folder + "/" + name;
    if (kind->hs == 0 || kind->rgb_coded) {
      script += "djpeg -pnm -outfile " + base + ".rgb.pnm' '" + shape(name) + "'\n";
      continue;
    }
    ASSERT_TRUE(write_file(folder + "/" + name + ".own.jpg", relabelled_as_rgb(testkit::read_file(shape(name)))));
    script += "djpeg -rgb -pnm -outfile " + base + ".rgb.pnm' '" + shape(name) + "'\n";
    script += "djpeg -nosmooth -pnm -outfile " + base + ".own.pnm' " + base + ".own.jpg'\n";
  }
  const testkit::Outcome r = testkit::run({"/bin/sh", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
}

Oracle oracle_of(const std::string& name, const std::string& folder) {
  Oracle o;
  o.rgb = read_pnm(testkit::read_file(folder + "/" + name + ".rgb.pnm"));
  o.own = read_pnm(testkit::read_file(folder + "/" + name + ".own.pnm"));
  if (o.own.channels) {
    EXPECT_EQ(o.own.w, o.rgb.w);
    EXPECT_EQ(o.own.h, o.rgb.h);
  }
  o.w = o.rgb.w;
  o.h = o.rgb.h;
  return o;
}

// The first difference of two pictures, for the failure message.
std::string first_difference(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size())
    return std::to_string(got.size()) + " bytes written, " + std::to_string(want.size()) + " expected";
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", djpeg gives " + std::to_string(want[i]);
  return "";
}

class JpegShapes : public JpegEngineTest {
 protected:
  void SetUp() override {
    JpegEngineTest::SetUp();
    if (!std::filesystem::exists(shape("s420_base_1x1"))) GTEST_SKIP() << "test media missing";
  }
  // Runs the tool in-process; its status, and its standard error in *err.
  int decode(const std::vector<std::string>& args, std::string* err) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    testkit::Capture capture(testkit::Stream::err);
    const int status = run_tool_in_process(run_jpeg_decode_test, argv, nullptr);
    *err = capture.text();
    return status;
  }
};

// The tool's line for an RGB-coded file asked for in a YUV format.
std::string rgb_refusal(const std::string& path) {
  return "Decode of \"" + path +
         "\" failed with status 10004, not written: an RGB-coded JPEG decodes to the RGB formats (7 to 10) only.\n";
}

// One run with -f -1 writes formats 4 to 10 under their names (".I420" holds
// the picture's own sampling); formats 0 and 1 are runs of their own. An
// RGB-coded picture is written in the RGB formats (7 to 10); each YUV one
// fails its pass with the line naming the file and its colour kind.
TEST_F(JpegShapes, EveryFormatEqualsDjpeg) {
  const struct {
    int format;
    const char* file;  // the name's end, or the -o name
  } files[] = {{4, ".I420"},  {5, ".YUV444"}, {6, ".Y"},   {7, ".RGB888Planar"}, {8, ".BGR888Planar"},
               {9, ".RGB24"}, {10, ".BGR24"}, {0, "i420"}, {1, "nv12"}};
  std::vector<std::pair<std::string, const Kind*>> shapes;
  for (const Kind& k : kKinds)
    if (!k.refusal)
      for (const std::string& name : shapes_of(k)) shapes.emplace_back(name, &k);
  const std::string djpeg_dir = dir / "djpeg";
  std::filesystem::create_directory(djpeg_dir);
  run_djpeg(shapes, djpeg_dir);
  for (const auto& [name, kind] : shapes) {
    SCOPED_TRACE(name);
    const std::string path = shape(name);
    const Oracle o = oracle_of(name, djpeg_dir);
    ASSERT_GT(o.w, 0);
    const std::string out = dir / name;
    // An RGB-coded picture: passes 4, 5 and 6 of -f -1 fail, and so do the runs of 0 and 1.
    const int status = kind->rgb_coded ? -1 : 0;
    const std::string refused = kind->rgb_coded ? rgb_refusal(path) : "";
    std::string err;
    ASSERT_EQ(decode({"-i", path, "-f", "-1", "-w", "-O", out}, &err), status) << err;
    EXPECT_EQ(err, refused + refused + refused);
    ASSERT_EQ(decode({"-i", path, "-f", "0", "-w", "-o", out + "/i420"}, &err), status) << err;
    EXPECT_EQ(err, refused);
    ASSERT_EQ(decode({"-i", path, "-f", "1", "-w", "-o", out + "/nv12"}, &err), status) << err;
    EXPECT_EQ(err, refused);
    const std::string size = std::to_string(o.w) + "x" + std::to_string(o.h);
    for (const auto& f : files) {
      SCOPED_TRACE("format " + std::to_string(f.format));
      const std::string written = out + "/" + (f.format >= 4 ? name + "-" + size : "") + f.file;
      if (kind->rgb_coded && f.format < kFirstRgbFormat) {
        EXPECT_FALSE(std::filesystem::exists(written));
        continue;
      }
      EXPECT_EQ(first_difference(testkit::read_file(written), o.expected(f.format, *kind)), "");
    }
    std::filesystem::remove_all(out);
  }
}

// A 4:2:0 CMYK picture (first and last components 2x2) made by libjpeg-turbo,
// which codes it as YCCK; with `plain` its Adobe segment's transform byte is
// set to 0, making it plain CMYK.
Bytes make_cmyk420(bool plain) {
  const int w = 33, h = 17;
  Bytes pixels(size_t(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, TJPF_CMYK, &out, &len, TJSAMP_420, 90, 0), 0);
  Bytes jpeg(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  for (size_t i = 0; plain && i + 16 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xEE && std::memcmp(&jpeg[i + 4], "Adobe", 5) == 0) jpeg[i + 15] = 0;
  return jpeg;
}

// The tool refuses these before any decode, in every format, with status 1
// (RGB-coded 4:4:4 too: the sampling is refused whatever the colour).
TEST_F(JpegShapes, RefusedKindsEndWithTheirLine) {
  struct Row {
    std::string path;
    std::string line;
  };
  std::vector<Row> rows;
  for (const Kind& k : kKinds)
    if (k.refusal)
      for (const std::string& name : shapes_of(k)) rows.push_back({shape(name), k.refusal});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const testkit::Outcome r =
        testkit::run({VIDRIG_BIN, "--hxjpeg-decode", "-i", row.path, "-f", "-1", "-w", "-O", dir / "out"}, "", {}, 60);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[ Decode Mode ] Single decode. \n" + row.line);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// CMYK and YCCK pictures at 4:2:0, as Pillow writes them (platform/
// testmedia's jpeg/colour: the first component 2x2, the others 1x1, which
// libjpeg-turbo names no sampling) and as libjpeg-turbo writes them (the
// first and last 2x2): no output format takes them, so each pass fails with
// the line naming the file and the colour kind, and nothing is written.
TEST_F(JpegShapes, CmykAndYcckFailNamingTheirColourKind) {
  const std::string in = dir / "in";
  std::filesystem::create_directory(in);
  ASSERT_TRUE(write_file(in + "/cmyk420.jpg", make_cmyk420(true)));
  ASSERT_TRUE(write_file(in + "/ycck420.jpg", make_cmyk420(false)));
  const struct {
    std::string path;
    const char* kind;
  } rows[] = {
      {jpeg_picture("colour/cmyk420.jpg"), "CMYK"},
      {jpeg_picture("colour/ycck420.jpg"), "YCCK"},
      {in + "/cmyk420.jpg", "CMYK"},
      {in + "/ycck420.jpg", "YCCK"},
  };
  const std::string out = dir / "out";
  for (const auto& row : rows) {
    ASSERT_TRUE(std::filesystem::exists(row.path)) << row.path;
    for (const int format : kFormats) {
      SCOPED_TRACE(row.path + " format " + std::to_string(format));
      std::string err;
      EXPECT_EQ(decode({"-i", row.path, "-f", std::to_string(format), "-w", "-O", out}, &err), -1);
      EXPECT_EQ(err, "Decode of \"" + row.path + "\" failed with status 10004, not written: a " + row.kind +
                         " JPEG decodes to no output format.\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Kinds the engine does not decode (10004) and damaged files (10005): the
// pass fails with the tool's line, in every format, and nothing is written.
TEST_F(JpegShapes, UnsupportedAndDamagedFilesFailWithTheirCode) {
  const struct {
    const char* name;
    int code;
  } rows[] = {
      {"s410_base_17x13", 10004},    {"s31_base_17x13", 10004},      {"lossless_base_17x13", 10004},
      {"p12_base_17x13", 10004},     {"cut_s420_prog_35x18", 10005}, {"cut_s411_arith_35x18", 10005},
      {"cut_grey_rst_35x18", 10005}, {"cut_s440_base_48x32", 10005}, {"cut_s420_base_48x32", 10005},
  };
  for (const auto& row : rows) {
    const std::string path = shape(row.name);
    for (const int format : kFormats) {
      SCOPED_TRACE(std::string(row.name) + " format " + std::to_string(format));
      std::string err;
      const std::string f = std::to_string(format);
      EXPECT_EQ(decode({"-i", path, "-f", f, "-w", "-O", dir.path()}, &err), -1);
      EXPECT_EQ(err, "Decode of \"" + path + "\" failed with status " + std::to_string(row.code) + ", not written.\n");
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 0);
}

}  // namespace
