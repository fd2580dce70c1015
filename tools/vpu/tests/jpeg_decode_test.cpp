// The JPEG decode testbench on the stand-in engine: in-process through
// run_jpeg_decode_test, and through the vidrig program where the tool ends
// the process or the working directory matters. Decoded pictures are judged
// against libjpeg-turbo's decode of the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hx/hx_testing.h"
#include "hx/hx_video_testing.h"
#include "jpeg_decode.h"
#include "jpeg_fixture.h"
#include "jpeg_samples.h"
#include "testkit/capture.h"
#include "testkit/media.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char VIDRIG_BIN[];
// The directory of the separate hx_jpeg_decode_test program, run for the help listing. VIDRIG_BIN
// is run with "--hxjpeg-decode".
extern const char VIDRIG_DIR[];

namespace fs = std::filesystem;

namespace {

// Runs the tool in-process; stdout captured.
int decode(std::vector<const char*> args, std::string* out = nullptr) {
  // Returns the tool's own result, which these tests expect to be 0 or -1, not a process exit
  // status.
  return run_tool_in_process(run_jpeg_decode_test, std::move(args), out);
}

// Counts overlapping matches too, since the search restarts one character after each match. For
// example, "aa" occurs 3 times in "aaaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// libjpeg-turbo's own decode of a file: I420 (4:2:0 planes) or packed RGB.
std::vector<uint8_t> reference_decode(const std::vector<uint8_t>& jpeg, bool rgb) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // Only the width, height and subsampling read here are used. They size the output below.
  tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
  std::vector<uint8_t> out;
  if (rgb) {
    out.resize(static_cast<size_t>(w) * h * 3);
    // Pitch 0 means rows of w * 3 bytes with no padding. That is the packed layout the tool's RGB
    // output is compared against.
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, 0, h, TJPF_RGB, 0), 0) << tjGetErrorStr2(tj);
  } else {
    // A pad of 1 means unpadded planes placed back to back. For 320x240 at 4:2:0 this is 76800 + 2
    // * 19200 = 115200 bytes, the tool's I420 size.
    out.resize(tjBufSizeYUV2(w, 1, h, sub));
    EXPECT_EQ(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), out.data(), w, 1, h, 0), 0) << tjGetErrorStr2(tj);
  }
  tjDestroy(tj);
  return out;
}

// A CMYK picture made by libjpeg-turbo (which codes it as YCCK); with
// `plain` its Adobe marker's transform byte is set to 0, making it plain CMYK.
std::vector<uint8_t> make_cmyk_jpeg(bool plain) {
  const int w = 32, h = 16;
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  // i * 7 wraps modulo 256, so neighbouring pixels and channels differ.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // 4:4:4 sampling. The tool refuses these pictures for their sampling, whatever the colour, as
  // the rows in ProgramEndings expect.
  EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, TJPF_CMYK, &out, &len, TJSAMP_444, 90, 0), 0);
  std::vector<uint8_t> jpeg(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  // The bound i + 16 < size keeps every index read or written, up to jpeg[i + 15], inside the
  // buffer.
  for (size_t i = 0; plain && i + 16 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xEE && std::memcmp(&jpeg[i + 4], "Adobe", 5) == 0) jpeg[i + 15] = 0;
  return jpeg;
}

// Builds on JpegEngineTest, which provides the temporary directory `dir` that each test writes
// into.
class JpegDecode : public JpegEngineTest {
 protected:
  void SetUp() override {
    JpegEngineTest::SetUp();
    // Checked once here, so absent media fails each test with this one message instead of a later
    // cascade of file errors.
    ASSERT_TRUE(fs::exists(jpeg_picture("p420.jpg"))) << "test media missing";
  }
};

TEST_F(JpegDecode, NoOptionsDecodesTestJpegOnceAndWritesNothing) {
  // The working directory holds only test.jpeg. The run passes no "-i", so the tool must fall back
  // to that name.
  fs::copy_file(jpeg_picture("p420.jpg"), dir / "test.jpeg");
  testkit::Outcome r = testkit::run({VIDRIG_BIN, "--hxjpeg-decode"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "[ Decode Mode ] Single decode. \n"), 1);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[ Performance \] Codec thread number 1, decode 1 frame per )"
                                                  R"(thread, batch size 0, test time \d+ ms, FPS \d+ \n$)")))
      << r.out;
  // Exactly one entry, the copied input: without "-w" nothing is written, not even to the working
  // directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // only test.jpeg
}

TEST_F(JpegDecode, EveryFormatPassWritesItsFile) {
  const std::string input = dir / "p420.jpg";
  fs::copy_file(jpeg_picture("p420.jpg"), input);
  std::string out;
  // "-f -1" runs formats 4 to 10 in turn. That gives seven passes and seven performance lines,
  // each writing its own file into the "-O" directory.
  ASSERT_EQ(decode({"-i", input.c_str(), "-f", "-1", "-w", "-O", dir.path().c_str()}, &out), 0);
  EXPECT_EQ(count_of(out, "[ Performance ]"), 7);
  // 320 * 240 = 76800. I420 is 115200 bytes, Y alone 76800, and the three-plane or three-byte
  // formats 230400.
  const size_t pixels = 320 * 240;
  const struct {
    const char* suffix;
    size_t bytes;
  } want[] = {{".I420", pixels * 3 / 2},     {".YUV444", pixels * 3},       {".Y", pixels},
              {".RGB888Planar", pixels * 3}, {".BGR888Planar", pixels * 3}, {".RGB24", pixels * 3},
              {".BGR24", pixels * 3}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.suffix);
    // Each name is the input's stem, "-320x240", and the format's suffix.
    const std::string name = dir / (std::string("p420-320x240") + w.suffix);
    ASSERT_TRUE(fs::exists(name));
    EXPECT_EQ(fs::file_size(name), w.bytes);
  }
  // RGB24 and BGR24 are the same picture with the bytes of each pixel swapped.
  const std::vector<uint8_t> rgb = testkit::read_file(dir / "p420-320x240.RGB24");
  const std::vector<uint8_t> bgr = testkit::read_file(dir / "p420-320x240.BGR24");
  ASSERT_EQ(rgb.size(), bgr.size());
  // Bytes 0 and 2 of each pixel must be swapped. The middle byte is not compared here.
  for (size_t i = 0; i < rgb.size(); i += 3) ASSERT_TRUE(rgb[i] == bgr[i + 2] && rgb[i + 2] == bgr[i]) << i;
}

TEST_F(JpegDecode, OutputEqualsLibjpegTurbo) {
  struct Row {
    const char* file;
    const char* format;
    bool rgb;
  };
  // Format 0 is checked against the I420 reference, and format 9 against packed RGB. This includes
  // a greyscale source expanded to RGB.
  for (const Row& row : {Row{"p420.jpg", "0", false}, Row{"p420.jpg", "9", true}, Row{"grey.jpg", "9", true}}) {
    SCOPED_TRACE(std::string(row.file) + " format " + row.format);
    const std::string output = dir / "out.raw";
    const std::string input = jpeg_picture(row.file);
    ASSERT_EQ(decode({"-i", input.c_str(), "-f", row.format, "-w", "-o", output.c_str()}), 0);
    const std::vector<uint8_t> got = testkit::read_file(output);
    const std::vector<uint8_t> want = reference_decode(testkit::read_file(input), row.rgb);
    ASSERT_EQ(got.size(), want.size());
    // Byte-for-byte equality with libjpeg-turbo, with no tolerance.
    EXPECT_TRUE(got == want);
  }
}

TEST_F(JpegDecode, ThreadsTagTheirFiles) {
  const std::string input = jpeg_picture("p420.jpg");
  // Three threads, two pictures each. Every thread writes under its own tag, "-t0" to "-t2".
  ASSERT_EQ(decode({"-i", input.c_str(), "-t", "3", "-n", "2", "-w", "-O", dir.path().c_str()}), 0);
  for (const char* tag : {"-t0", "-t1", "-t2"})
    EXPECT_TRUE(fs::exists(dir / (std::string("p420-320x240") + tag + ".I420"))) << tag;
  // With more than one thread the untagged name is never used.
  EXPECT_FALSE(fs::exists(dir / "p420-320x240.I420"));
}

TEST_F(JpegDecode, BatchRepeatsTheDirectoryCyclically) {
  const std::string images = dir / "images";
  // The subdirectory must be skipped, so the entries come only from a.jpg and b.jpg.
  fs::create_directories(images + "/sub");
  fs::copy_file(jpeg_picture("set/pic0.jpg"), images + "/a.jpg");
  fs::copy_file(jpeg_picture("set/pic1.jpg"), images + "/b.jpg");

  std::vector<batch_file_info_t> files;
  testkit::Capture capture(testkit::Stream::err);
  // Four entries from two files: the listing is repeated in turn until the count is reached.
  ASSERT_TRUE(read_batch_file(images.c_str(), 4, files));
  EXPECT_EQ(capture.text(), "");
  ASSERT_EQ(files.size(), 4u);
  // The directory order is not fixed. The test only needs entries 0 and 1 to differ, and compares
  // the names as a set below.
  EXPECT_NE(files[0].file_name, files[1].file_name);
  for (int i : {2, 3}) {
    EXPECT_EQ(files[i].file_name, files[i - 2].file_name);
    // Repeated entries point at the same buffer. release_batch_files must free each buffer only
    // once.
    EXPECT_EQ(files[i].buff, files[i - 2].buff);  // shared, released once
  }
  std::set<std::string> names = {files[0].file_name, files[1].file_name};
  EXPECT_EQ(names, (std::set<std::string>{images + "/a.jpg", images + "/b.jpg"}));
  release_batch_files(files);

  const std::string out = dir / "out";
  // Two workers, each decoding the batch of four and writing into an "-O" directory that does not
  // exist yet.
  ASSERT_EQ(decode({"-i", images.c_str(), "-b", "4", "-t", "2", "-w", "-O", out.c_str()}), 0);
  // Entry i of each worker is named after its file's stem, "-b", i and the tag.
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The test expects the created directory to have mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  for (const char* tag : {"-t0", "-t1"}) {
    SCOPED_TRACE(tag);
    std::vector<std::vector<uint8_t>> pics;
    for (int i = 0; i < 4; ++i) {
      const std::string stem = fs::path(files[i].file_name).stem();
      // Batch names have no suffix: the stem, "-b", the entry index and the thread tag. For
      // example, a-b2-t1.
      pics.push_back(testkit::read_file(out + "/" + stem + "-b" + std::to_string(i) + tag));
      // 320 * 240 * 3 / 2 = 115200 bytes, one I420 picture per entry.
      ASSERT_EQ(pics.back().size(), 320u * 240 * 3 / 2) << i;
    }
    EXPECT_TRUE(pics[0] == pics[2]);
    EXPECT_TRUE(pics[1] == pics[3]);
    EXPECT_FALSE(pics[0] == pics[1]);
    EXPECT_TRUE(pics[0] == reference_decode(testkit::read_file(files[0].file_name), false));
  }

  // With -o one file holds all entries in order.
  const std::string joined = dir / "joined.yuv";
  // One thread and "-o": the three entries are appended to one file, 3 * 115200 = 345600 bytes.
  ASSERT_EQ(decode({"-i", images.c_str(), "-b", "3", "-w", "-o", joined.c_str()}), 0);
  EXPECT_EQ(fs::file_size(joined), 3u * 320 * 240 * 3 / 2);
}

TEST_F(JpegDecode, BatchOfOnlySubdirectoriesGivesEmptyEntries) {
  fs::create_directories(dir / "only/sub1");
  std::vector<batch_file_info_t> files;
  // A directory holding only a subdirectory still succeeds, giving three entries with no name, no
  // buffer and size 0.
  ASSERT_TRUE(read_batch_file((dir / "only").c_str(), 3, files));
  for (const auto& f : files) EXPECT_TRUE(f.buff == nullptr && f.file_size == 0 && f.file_name.empty());
  testkit::Capture capture(testkit::Stream::err);
  EXPECT_FALSE(read_batch_file((dir / "none").c_str(), 3, files));
  // A "/" is appended to the path given before it is opened, as the expected message shows.
  EXPECT_EQ(capture.text(), "Open directory \"" + (dir / "none/") + "\" failed! \n");
}

TEST_F(JpegDecode, MissingBufferFailsThePassInsteadOfWritingFromNull) {
  // "call:n" makes the n-th call of that name fail, here the first hxMallocManaged. The returned
  // status is 999 unless a third field sets another one.
  hx::testing::set_faults("hxMallocManaged:1");
  const std::string input = jpeg_picture("p420.jpg");
  const std::string output = dir / "out.yuv";
  std::string out;
  testkit::Capture capture(testkit::Stream::err);
  // The tool returns -1 rather than writing from the buffer it never got.
  EXPECT_EQ(decode({"-i", input.c_str(), "-w", "-o", output.c_str()}, &out), -1);
  const std::string err = capture.text();
  // The report names the callback the allocation ran in and the status the call returned.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[JpegGetInfocb:\d+\] hxMallocManaged return: 999\n)"))) << out;
  EXPECT_NE(err.find("not written"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(JpegDecode, BatchWritesOnlyTheEntriesThatDecoded) {
  const std::string images = dir / "images";
  fs::create_directories(images);
  fs::copy_file(jpeg_picture("set/pic0.jpg"), images + "/good.jpg");
  fs::copy_file(jpeg_picture("bad/bitflip.jpg"), images + "/bad.jpg");
  std::vector<batch_file_info_t> files;
  // Read only to learn the entry order and names; the buffers are released at once.
  ASSERT_TRUE(read_batch_file(images.c_str(), 4, files));
  release_batch_files(files);

  const std::string out = dir / "out";
  testkit::Capture capture(testkit::Stream::err);
  // "-n 2" decodes the batch twice, yet the bad file is reported once and the run fails.
  EXPECT_EQ(decode({"-i", images.c_str(), "-b", "4", "-n", "2", "-w", "-O", out.c_str()}), -1);
  // Named once, for the first failed batch.
  EXPECT_EQ(capture.text(), "Decode of \"" + images + "/bad.jpg\" failed with status 10005, not written.\n");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(files[i].file_name);
    const bool good = fs::path(files[i].file_name).filename() == "good.jpg";
    const std::string name = out + "/" + fs::path(files[i].file_name).stem().string() + "-b" + std::to_string(i);
    // Only entries of good.jpg are written. The entries of bad.jpg leave no file.
    ASSERT_EQ(fs::exists(name), good);
    if (good) {
      EXPECT_TRUE(testkit::read_file(name) == reference_decode(testkit::read_file(files[i].file_name), false));
    }
  }
}

TEST_F(JpegDecode, OutputDirectoryOnlyWhenWriting) {
  const std::string input = jpeg_picture("p420.jpg");
  const std::string out = dir / "newdir";
  // "-O" without "-w" must not create the directory.
  ASSERT_EQ(decode({"-i", input.c_str(), "-O", out.c_str()}), 0);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(JpegDecode, ProgramEndings) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err;
  };
  // Never created, so opening it fails.
  const std::string missing = dir / "missing.jpg";
  // Inputs made here live in "in"; the runs' working directory must stay
  // without output files.
  const std::string in = dir / "in";
  // This directory holds a FIFO beside a picture. The tool must skip the FIFO in a batch and
  // refuse it as input without waiting for a writer.
  fs::create_directories(in + "/fifo");
  fs::create_directories(in + "/empty/sub");
  ASSERT_TRUE(write_file(in + "/cmyk.jpg", make_cmyk_jpeg(true)));
  ASSERT_TRUE(write_file(in + "/ycck.jpg", make_cmyk_jpeg(false)));
  fs::copy_file(jpeg_picture("set/pic0.jpg"), in + "/fifo/pic0.jpg");
  ASSERT_EQ(mkfifo((in + "/fifo/p").c_str(), 0600), 0);
  // An empty regular file. Any path through it fails with "Not a directory", which lets a write be
  // refused without changing permissions.
  ASSERT_TRUE(write_file(in + "/plain", {}));  // a file where a directory is asked for
  fs::create_directories(in + "/two");
  fs::copy_file(jpeg_picture("set/pic0.jpg"), in + "/two/pic0.jpg");
  fs::copy_file(jpeg_picture("set/pic1.jpg"), in + "/two/pic1.jpg");
  fs::create_directories(in + "/one");
  fs::copy_file(jpeg_picture("set/pic0.jpg"), in + "/one/pic0.jpg");
  // Batches holding a 4:2:2 or a 4:4:4 picture beside two that decode.
  for (const char* odd : {"p422", "p444"}) {
    fs::create_directories(in + "/with_" + odd);
    fs::copy_file(jpeg_picture("set/pic0.jpg"), in + "/with_" + odd + "/pic0.jpg");
    fs::copy_file(jpeg_picture(std::string(odd) + ".jpg"), in + "/with_" + odd + "/" + odd + ".jpg");
    fs::copy_file(jpeg_picture("set/pic1.jpg"), in + "/with_" + odd + "/pic1.jpg");
  }
  // Builds the standard error line of a decode that failed, for a file and its status.
  auto failed = [](const std::string& file, int status) {
    return "Decode of \"" + file + "\" failed with status " + std::to_string(status) + ", not written.\n";
  };
  // One thread, one picture, writing format 9. "-i" comes last so with() can append the input
  // after it.
  const std::vector<std::string> write_rgb = {"-t", "1", "-n", "1", "-w", "-f", "9", "-i"};
  // args is taken by value, so each row gets its own copy of write_rgb with its file added.
  auto with = [](std::vector<std::string> args, const std::string& last) {
    args.push_back(last);
    return args;
  };
  const std::string perf = "[ Performance ] Codec thread number 1, decode 1 frame per thread";
  // Status 0 is a complete run. Status 1 is a refusal before any decoding starts. Status 255 is a
  // run that started and failed: the tool's -1 as an exit status.
  const Row rows[] = {
      {"4:2:2 source", {"-i", jpeg_picture("p422.jpg")}, 1, "not support YUV422P or YUV444P\n", ""},
      {"4:4:4 source", {"-i", jpeg_picture("p444.jpg")}, 1, "not support YUV422P or YUV444P\n", ""},
      {"missing file",
       {"-i", missing},
       255,
       "[ Performance ] Codec thread number 1, decode 1 frame per thread",
       "Failed to open file: " + missing + "\nOpen input file \"" + missing + "\" failed! Exit test.\n"},
      {"missing directory",
       {"-b", "2", "-i", missing},
       255,
       "[ Decode Mode ] Batch decode. \n",
       "Open directory \"" + missing + "/\" failed! \nRead batch file \"" + missing + "\" failed! Exit test.\n"},
      {"version", {"-v"}, 0, "\n\t JPEG Decode Testbench Version: 1.0 \n\n", ""},
      {"format 2",
       {"-f", "2"},
       1,
       "",
       "Invalid option value: output format 2 is not one the tool takes (0, 1, 4 to 10; -1: 4 to 10 in turn)\n"},
      {"format 3",
       {"-f", "3", "-i", jpeg_picture("p420.jpg")},
       1,
       "",
       "Invalid option value: output format 3 is not one the tool takes (0, 1, 4 to 10; -1: 4 to 10 in turn)\n"},
      {"format out of range",
       {"-f", "11"},
       1,
       "",
       "Invalid option value: thread number 1, batch size 0, output format 11\n"},
      {"negative threads",
       {"-t", "-1"},
       1,
       "",
       "Invalid option value: thread number -1, batch size 0, output format 0\n"},
      {"batch size beyond the engine",
       {"-b", "2147483647", "-i", in},
       1,
       "",
       "Invalid option value: thread number 1, batch size 2147483647, output format 0\n"},
      {"threads beyond the limit",
       {"-t", "100000"},
       1,
       "",
       "Invalid option value: thread number 100000, batch size 0, output format 0\n"},
      {"negative image count", {"-n", "-1"}, 1, "", "Invalid option value: images per thread -1\n"},
      // Counts that are not numbers, or beyond an int, named as typed.
      {"threads not a number", {"-t", "abc"}, 1, "", "Invalid option value: -t \"abc\" is not a number\n"},
      {"threads empty", {"-t", ""}, 1, "", "Invalid option value: -t \"\" is not a number\n"},
      {"threads by the long name",
       {"--thread-num", "x"},
       1,
       "",
       "Invalid option value: --thread-num \"x\" is not a number\n"},
      {"image count not a number", {"-n", "abc"}, 1, "", "Invalid option value: -n \"abc\" is not a number\n"},
      {"device not a number", {"-d", "abc"}, 1, "", "Invalid option value: -d \"abc\" is not a number\n"},
      {"format not a number", {"-f", "abc"}, 1, "", "Invalid option value: -f \"abc\" is not a number\n"},
      {"batch size not a number", {"-b", "-x"}, 1, "", "Invalid option value: -b \"-x\" is not a number\n"},
      {"threads beyond int", {"-t", "2147483648"}, 1, "", "Invalid option value: -t \"2147483648\" is out of range\n"},
      {"image count beyond int",
       {"-n", "2147483648"},
       1,
       "",
       "Invalid option value: -n \"2147483648\" is out of range\n"},
      {"two counts that are not numbers",
       {"-t", "abc", "-n", "99999999999999999999"},
       1,
       "",
       "Invalid option value: -t \"abc\" is not a number\n"
       "Invalid option value: -n \"99999999999999999999\" is out of range\n"},
      // An empty argument (a script's variable that came out empty) is never
      // taken for "-n", whose long name is missing.
      {"an empty argument",
       {"-i", jpeg_picture("p420.jpg"), "-t", "2", "", "7"},
       1,
       "",
       "Unknown option \"\" (argument 6): an empty argument names no option\n"},
      {"device that does not exist",
       {"-i", jpeg_picture("p420.jpg"), "-d", "4"},
       1,
       "",
       "Cannot select device 4: hxSetDevice failed with status 6\n"},
      {"truncated file", with(write_rgb, jpeg_picture("bad/truncated.jpg")), 255, perf,
       failed(jpeg_picture("bad/truncated.jpg"), 10005)},
      {"bit-flipped file", with(write_rgb, jpeg_picture("bad/bitflip.jpg")), 255, perf,
       failed(jpeg_picture("bad/bitflip.jpg"), 10005)},
      {"two SOI markers", with(write_rgb, jpeg_picture("bad/twosoi.jpg")), 255, perf,
       failed(jpeg_picture("bad/twosoi.jpg"), 10005)},
      {"bogus Huffman table", with(write_rgb, jpeg_picture("bad/bogushuff.jpg")), 255, perf,
       failed(jpeg_picture("bad/bogushuff.jpg"), 10005)},
      {"30000x30000 header on 2x2 data", with(write_rgb, jpeg_picture("bad/huge.jpg")), 255, perf,
       failed(jpeg_picture("bad/huge.jpg"), 10004)},
      {"16000x16000 header on 2x2 data", with(write_rgb, jpeg_picture("bad/short.jpg")), 255, perf,
       failed(jpeg_picture("bad/short.jpg"), 10005)},
      // 4:4:4 whatever the colour: refused for its sampling.
      {"RGB-coded 4:4:4 source", {"-i", jpeg_picture("bad/rgb.jpg")}, 1, "not support YUV422P or YUV444P\n", ""},
      {"CMYK 4:4:4 source", {"-i", in + "/cmyk.jpg"}, 1, "not support YUV422P or YUV444P\n", ""},
      {"YCCK 4:4:4 source", {"-i", in + "/ycck.jpg"}, 1, "not support YUV422P or YUV444P\n", ""},
      // In a batch the refused file is named.
      {"4:2:2 source in a batch",
       {"-b", "3", "-w", "-O", in + "/out422", "-i", in + "/with_p422"},
       1,
       "[ Decode Mode ] Batch decode. \nnot support YUV422P or YUV444P\n",
       "Refused \"" + in + "/with_p422/p422.jpg\": a 4:2:2 JPEG.\n"},
      {"4:4:4 source in a batch",
       {"-b", "3", "-i", in + "/with_p444"},
       1,
       "[ Decode Mode ] Batch decode. \nnot support YUV422P or YUV444P\n",
       "Refused \"" + in + "/with_p444/p444.jpg\": a 4:4:4 JPEG.\n"},
      // Colour spaces no output format (or not the one asked for) takes: the
      // pass fails naming the file and the colour kind.
      {"RGB-coded 4:2:0 source to I420",
       {"-i", jpeg_picture("shapes/rgb420_base_35x18.jpg")},
       255,
       perf,
       "Decode of \"" + jpeg_picture("shapes/rgb420_base_35x18.jpg") +
           "\" failed with status 10004, not written: an RGB-coded JPEG decodes to the RGB formats (7 to 10) only.\n"},
      {"CMYK 4:2:0 source as Pillow writes it", with(write_rgb, jpeg_picture("colour/cmyk420.jpg")), 255, perf,
       "Decode of \"" + jpeg_picture("colour/cmyk420.jpg") +
           "\" failed with status 10004, not written: a CMYK JPEG decodes to no output format.\n"},
      {"FIFO in the batch directory",
       {"-b", "4", "-i", in + "/fifo"},
       0,
       "[ Performance ] Codec thread number 1, decode 1 frame per thread, batch size 4",
       "Skip \"" + in + "/fifo/p\": not a regular file\n"},
      {"batch of a directory without files",
       {"-b", "3", "-i", in + "/empty"},
       255,
       "[ Performance ] Codec thread number 1, decode 1 frame per thread, batch size 3",
       "Decode of batch entry 0 (no file) failed with status 1, not written.\n"},
      // Said once per worker, however many pictures it decodes; the run fails.
      {"output directory that cannot be made",
       {"-i", jpeg_picture("p420.jpg"), "-n", "3", "-w", "-O", in + "/plain/out"},
       255,
       "[ Performance ] Codec thread number 1, decode 3 frame per thread",
       "Cannot write \"" + in + "/plain/out/p420-320x240.I420\": Not a directory\n"},
      {"batch output file that cannot be made",
       {"-b", "2", "-n", "3", "-w", "-i", in + "/two", "-o", in + "/plain/b.yuv"},
       255,
       "batch size 2",
       "Cannot write \"" + in + "/plain/b.yuv\": Not a directory\n"},
      {"batch entry that cannot be written",
       {"-b", "1", "-n", "2", "-w", "-i", in + "/one", "-O", in + "/plain/out"},
       255,
       "batch size 1",
       "Cannot write \"" + in + "/plain/out/pic0-b0\": Not a directory\n"},
      {"FIFO as the input",
       {"-i", in + "/fifo/p"},
       255,
       perf,
       "Failed to open file: " + in + "/fifo/p\nOpen input file \"" + in + "/fifo/p\" failed! Exit test.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row's arguments follow "--hxjpeg-decode", which picks the decode tool.
    std::vector<std::string> argv = {VIDRIG_BIN, "--hxjpeg-decode"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // The working directory is dir, so any output written under a default name would land there
    // and fail the check below.
    testkit::Outcome r = testkit::run(argv, dir.path(), {}, 30);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.out.find(row.out_has), std::string::npos) << r.out;
    // Standard error is compared in full, so a single extra or repeated message fails the row.
    EXPECT_EQ(r.err, row.err);
    // Only directories may remain in dir, such as "in". A regular file there means some run wrote
    // output to the working directory.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_TRUE(entry.is_directory()) << entry.path() << " written";
  }
}

// Each runtime call of a run refused in turn: the call (or the decode) is
// named with its own status, the pictures that did decode are still written,
// and the run fails.
TEST_F(JpegDecode, RefusedCallsAreNamedAndFailTheRun) {
  const std::string input = jpeg_picture("p420.jpg");
  const std::string images = dir / "images";
  fs::create_directories(images);
  fs::copy_file(jpeg_picture("set/pic0.jpg"), images + "/a.jpg");
  fs::copy_file(jpeg_picture("set/pic1.jpg"), images + "/b.jpg");
  struct Row {
    std::string fault;
    bool batch;
    int status;
    std::string err;
    bool written;  // the decoded pictures are written all the same
  };
  const std::string decode_failed = "Decode of \"" + input + "\" failed with status 999, not written.\n";
  // A failed batch call is not the end of the run: its entries are decoded again singly, so the
  // pictures are still written.
  const std::string batch_failed = "Batch decode failed with status 999, its entries decoded again one by one.\n";
  // The n-th call of each name, in the order one run makes them. hxSetDevice:1 is the selection
  // while parsing, giving status 1; hxSetDevice:2 is the worker's own call, giving status 255. The
  // hxJpegDecConfig calls are counted the same way. Failures of hxFree, hxJpegDecClose and
  // hxStreamDestroy come after the pictures are written.
  const Row rows[] = {
      {"hxSetDevice:1", false, 1, "Cannot select device 0: hxSetDevice failed with status 999\n", false},
      {"hxSetDevice:2", false, 255, "hxSetDevice failed with status 999, nothing decoded.\n", false},
      {"hxStreamCreate:1", false, 255, "hxStreamCreate failed with status 999, nothing decoded.\n", false},
      {"hxJpegDecOpen:1", false, 255, "hxJpegDecOpen failed with status 999, nothing decoded.\n", false},
      {"hxJpegDecOpen:1:10007", false, 255, "hxJpegDecOpen failed with status 10007, nothing decoded.\n", false},
      {"hxJpegDecConfig:1", false, 255, "hxJpegDecConfig(hxSetDecAll) failed with status 999, nothing decoded.\n",
       false},
      {"hxJpegDecConfig:2", false, 255, "hxJpegDecConfig(hxSetPaddingWidth) failed with status 999, nothing decoded.\n",
       false},
      {"hxJpegDecConfig:3", false, 255,
       "hxJpegDecConfig(hxSetActionCallBack, hxJpegGetInfoCb) failed with status 999, nothing decoded.\n", false},
      {"hxJpegDecConfig:4", false, 255,
       "hxJpegDecConfig(hxSetActionCallBack, hxVPUSpsCb) failed with status 999, nothing decoded.\n", false},
      {"hxJpegDec:1", false, 255, decode_failed, false},
      {"hxStreamSynchronize:1", false, 255, decode_failed, false},
      {"hxFree:1", false, 255, "hxFree failed with status 999.\n", true},
      {"hxJpegDecClose:1", false, 255, "hxJpegDecClose failed with status 999.\n", true},
      {"hxStreamDestroy:1", false, 255, "hxStreamDestroy failed with status 999.\n", true},
      {"hxJpegDecBatched:1", true, 255, batch_failed, true},
      {"hxStreamSynchronize:1", true, 255, batch_failed, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault + (row.batch ? " in batch mode" : ""));
    // A fresh output directory for each row, so the file count below sees only this row's writes.
    testkit::TempDir out;
    std::vector<std::string> argv = {VIDRIG_BIN, "--hxjpeg-decode",         "-w", "-O", out.path(),
                                     "-i",       row.batch ? images : input};
    // "-b 2" follows "-i" and the directory of two pictures.
    if (row.batch) argv.insert(argv.end(), {"-b", "2"});
    // The failure spec reaches the child process through HX_FAULTS; in-process tests use
    // set_faults.
    testkit::Outcome r = testkit::run(argv, dir.path(), {"HX_FAULTS=" + row.fault}, 30);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    const auto files = std::distance(fs::directory_iterator(out.path()), fs::directory_iterator());
    // A batch of two gives two files, a single decode one, and a failure before decoding none.
    EXPECT_EQ(files, row.written ? (row.batch ? 2 : 1) : 0);
  }
}

// A pass that took under a millisecond: the warning is a line of its own,
// then the performance line with rate 0.
TEST(JpegDecodeLines, PerformanceLineAfterTheZeroTimeWarning) {
  // Arguments are the time in ms, the total frames, the threads, the frames per thread and the
  // batch size. With 0 ms the rate is printed as 0 instead of being divided by zero.
  EXPECT_EQ(performance_text(0, 3, 1, 3, 0),
            "==== warning:total_ms is 0, please check it ====\n"
            "[ Performance ] Codec thread number 1, decode 3 frame per thread, batch size 0, test time 0 ms, FPS 0 \n");
  // 40 frames in 250 ms: 40 * 1000 / 250 = 160 FPS.
  EXPECT_EQ(
      performance_text(250, 40, 2, 5, 4),
      "[ Performance ] Codec thread number 2, decode 5 frame per thread, batch size 4, test time 250 ms, FPS 160 \n");
}

TEST_F(JpegDecode, HelpListsEveryOption) {
  // "-n 3" before "-h" does not stop the listing. The usage line shows the program path exactly as
  // it was run, and the status is 0.
  testkit::Outcome r = testkit::run({std::string(VIDRIG_DIR) + "/hx_jpeg_decode_test", "-n", "3", "-h"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "usage: " + std::string(VIDRIG_DIR) +
                       "/hx_jpeg_decode_test [options ...]\n"
                       "options:\n"
                       " -h, --help            Print this help information.\n"
                       " -v, --version         Show jpeg decode testbench version.\n"
                       " -i, --input           Input file or directory(batch decode) name.\n"
                       " -o, --output          Output file name.\n"
                       " -O, --output-dir      Specified the output directory.\n"
                       " -b, --batch-size      Batch decode size.\n"
                       " -w, --write-output    Enable write output to file.\n"
                       " -t, --thread-num      The number of multi-thread to decode.\n"
                       " -f, --output-format   The decode ouput format.\n"
                       " -n,                   The total number of images specified to decode per thread.\n"
                       " -d, --device-id       Select which device to deocde.\n");
}

}  // namespace
