// physpoke on a file-backed memory image: shared mappings of a regular file at
// page offsets stand for physical pages, so every read, write, page cut and
// message can be checked against the file's bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "physpoke.h"
#include "testkit/preload.h"
#include "testkit/process.h"
#include "testkit/tables.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char PHYSPOKE_BIN[];
extern const char PHYSPOKE_IMAGE_BIN[];

namespace {

// Read once when the test program starts, so the image layout, the page-crossing offsets and the
// page size handed to run all follow the host's own page size.
const long kPage = sysconf(_SC_PAGESIZE);

// Zero-padded lowercase hex of at least `digits` digits and no 0x prefix; digits 1 gives the
// shortest form, used for option arguments, e.g. hex(0xff8, 1) is "ff8", while 8 and 16 match the
// tool's 32-bit values and its address column.
std::string hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// mkstemp rewrites the trailing XXXXXX in the string's own buffer, so `path` holds the real name
// afterwards; the empty file is kept and only its descriptor is closed, and the whole test program
// aborts if no file can be made.
std::string make_temp(const std::string& stem) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/" + stem + "XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) std::abort();
  close(fd);
  return path;
}

// Truncates and rewrites the whole file; as a void helper its ASSERTs return only from this
// function, so a failed write marks the test failed while the caller carries on.
void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// Exit status of physpoke::run and every byte it wrote to its output descriptor.
struct Result {
  int status;
  std::string out;
};

// Every test gets a fresh image of kPages pages and a 64-byte random source; bytes_ keeps the
// original image so expected values are computed from it rather than written out.
class Physpoke : public ::testing::Test {
 protected:
  static constexpr int kPages = 4;

  void SetUp() override {
    image_ = make_temp("physpoke-image-");
    random_ = make_temp("physpoke-random-");
    // Byte i of page p is (i + 0x10 * p) & 0xff: the low byte of the offset,
    // shifted per page so a read from the wrong page shows.
    bytes_.resize(static_cast<size_t>(kPages * kPage));
    // With 4096-byte pages, offset 0x1000 holds 0x10 and offset 0x1003 holds 0x13, while offset
    // 0x03 of page 0 holds 0x03.
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<unsigned char>(i + 0x10 * (i / kPage));
    write_file(image_, bytes_);
    random_bytes_.resize(64);
    // A fixed pattern, so random writes can be checked byte for byte: byte 0 is 0xc3 and byte 1 is
    // 0xc3 ^ 0x25 = 0xe6.
    for (size_t i = 0; i < random_bytes_.size(); ++i) random_bytes_[i] = static_cast<unsigned char>(0xc3 ^ (i * 37));
    write_file(random_, random_bytes_);
  }
  // Both temporary files are removed after every test, including tests that rewrote or replaced
  // them.
  void TearDown() override {
    unlink(image_.c_str());
    unlink(random_.c_str());
  }

  // Prepends the program name and builds a null-terminated argv pointing into the by-value args,
  // which outlive the call; an empty `mem` means the fixture's image, and a page size of zero or
  // less comes with page_size_error EINVAL, as a failed page-size query would give.
  Result poke(std::vector<std::string> args, long page_size = kPage, const std::string& mem = "") {
    args.insert(args.begin(), "physpoke");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An in-memory file holds any amount of output with no reader attached, so run can write all
    // it likes before anything is read back.
    int out = memfd_create("physpoke-out", 0);
    EXPECT_GE(out, 0);
    physpoke::Target t{mem.empty() ? image_.c_str() : mem.c_str(), random_.c_str(), page_size,
                       page_size > 0 ? 0 : EINVAL, out};
    Result r;
    r.status = physpoke::run(static_cast<int>(args.size()), argv.data(), t);
    // The end offset is the total length written; pread from offset 0 then reads it all without
    // moving the file position back first.
    off_t len = lseek(out, 0, SEEK_END);
    r.out.resize(static_cast<size_t>(len));
    EXPECT_EQ(pread(out, r.out.data(), r.out.size(), 0), len);
    close(out);
    return r;
  }

  // Reads the image file as it is now, the length of the original, so changes made through the
  // tool's shared mappings can be compared with bytes_.
  std::vector<unsigned char> image_now() {
    std::vector<unsigned char> now(bytes_.size());
    int fd = open(image_.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    close(fd);
    return now;
  }

  // Little-endian unit of `width` bytes of the original image at `off`.
  uint64_t unit(size_t off, int width) const {
    uint64_t v = 0;
    // Walks from the highest byte down so the byte at `off` is the least significant, e.g. bytes
    // 00 01 02 03 give 0x03020100, the tool's little-endian 32-bit text.
    for (int b = width - 1; b >= 0; --b) v = (v << 8) | bytes_[off + b];
    return v;
  }

  // Path of the image file that stands for physical memory.
  std::string image_;
  // Path of the file handed to run as its random source.
  std::string random_;
  // The image as first written; tests that write restore it with write_file.
  std::vector<unsigned char> bytes_;
  // Contents of the random source, in the order random writes consume them.
  std::vector<unsigned char> random_bytes_;
};

// ------------------------------------------------------------------ help, usage

const char* kHelp =
    "VERSION: 1.2.0\n"
    "Read and write system physical addresses.\n"
    "Usage: physpoke [OPTION]... [VALUE]...\n"
    "e.g. physpoke -a 0x100000000 -n 0x10\n"
    "     physpoke -a 0x100000000 -w 0x5a -b 8\n"
    "List information about the options.\n"
    "    -h,--help.\n"
    "    -r,--write random data.\n"
    "    -w,--write val,hex, default is read.\n"
    "    -c,--output in character format.\n"
    "    -a,--system physical address, hex.\n"
    "    -b,--bits(8 32 64), default 32bit.\n"
    "    -n,--read/write number, hex, default 0x01.\n"
    "    -+,--addr will plus the val, hex, default 0.\n"
    "    -f,--addr will be fixed and not incremented.\n"
    "    -p,--dump addr for hexdata.\n"
    "\n";
// The one message for no arguments, an unknown option and an option missing its value.
const char* kUnknown = "\tunknown option\n\t\t-h for help\n";

TEST_F(Physpoke, HelpTextAndStatus) {
  // The Usage line shows "physpoke" because poke passes that as argv[0].
  Result r = poke({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHelp);
}

// Options take effect in order: -h ahead of a bad -b prints the help, while a bad -b ahead of -h
// fails before the help is reached.
TEST_F(Physpoke, OptionsRunLeftToRight) {
  EXPECT_EQ(poke({"-h", "-b", "12"}).out, kHelp);
  Result r = poke({"-b", "12", "-h"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "invalid bits:12\n");
}

// A trailing "-a" with no value counts as an unknown option, not as an invalid address.
TEST_F(Physpoke, NoArgumentsAndUnknownOptions) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"an unknown option", {"-x"}},
      {"an unknown option after a known one", {"-n", "2", "-q"}},
      {"an option without its value", {"-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result r = poke(c.args);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, kUnknown);
  }
}

// -------------------------------------------------------------------- address

TEST_F(Physpoke, AddressSumsEveryAddOption) {
  // Repeated -a values add up, 0x1000 + 0x10 = 0x1010; the dumpaddr of all ones goes with output
  // that has no address column.
  Result r = poke({"-d", "-a", "0x1000", "-a", "0x10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<r 32> addr:0x1010 dumpaddr:0xffffffffffffffff count:0x1\n" + hex(unit(0x1010, 4), 8) + " \n");
  // -+ adds to the same sum: 0x1010 + 0x8 = 0x1018.
  r = poke({"-d", "-a", "0x1000", "-a", "0x10", "-+", "0x8"});
  EXPECT_EQ(r.out, "<r 32> addr:0x1018 dumpaddr:0xffffffffffffffff count:0x1\n" + hex(unit(0x1018, 4), 8) + " \n");
  // -+ ignores text that is not hexadecimal; -a refuses it.
  r = poke({"-d", "-+", "0x20", "-+", "zz"});
  // Only the -+ 0x20 counts, so the read is at 0x20 and gives bytes 20..23 as 23222120.
  EXPECT_EQ(r.out, "<r 32> addr:0x20 dumpaddr:0xffffffffffffffff count:0x1\n23222120 \n");
  // Trailing junk, empty text and a leading minus are all refused, and the message echoes the text
  // as given.
  for (const char* bad : {"zz", "12zz", "", "-4"}) {
    SCOPED_TRACE(std::string("address '") + bad + "'");
    r = poke({"-a", "0x10", "-a", bad});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, std::string("invalid addr:") + bad + "\n");
  }
}

// An address must be a multiple of the unit's byte size, so 128-bit units need 16-byte alignment
// and 0x8 fails; the -d case shows the check comes before the description line is printed.
TEST_F(Physpoke, AddressMustBeAlignedToTheUnit) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"32 bits, half-word address", {"-a", "0x1002"}, "addr:0x1002 is not bits:32 align\n"},
      {"64 bits, 32-bit aligned", {"-a", "0x4", "-b", "64"}, "addr:0x4 is not bits:64 align\n"},
      {"128 bits, 64-bit aligned", {"-a", "0x8", "-b", "128"}, "addr:0x8 is not bits:128 align\n"},
      {"16 bits, odd, before the description", {"-a", "0x1", "-b", "16", "-d"}, "addr:0x1 is not bits:16 align\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result r = poke(c.args);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, c.out);
  }
  // 8-bit units have no alignment to meet; on 4096-byte pages 0x1003 lies in page 1 and holds 0x03
  // + 0x10 = 0x13.
  Result r = poke({"-a", "0x1003", "-b", "8"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "13 \n");
}

// ---------------------------------------------------------------------- widths

TEST_F(Physpoke, EachWidthPrintsSixteenBytesPerLine) {
  // Sixteen bytes per line whatever the width: 16 bytes, 8 halfwords, 4 words or 2 doublewords, so
  // 0x12 bytes make a full line and a line of two; at 128 bits, -n 5 prints the same five 32-bit
  // words as at 32 bits, and a zero count prints not even a newline.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"8 bits", {"-b", "8", "-n", "0x12"}, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 11 \n"},
      {"16 bits", {"-b", "16", "-n", "9"}, "0100 0302 0504 0706 0908 0b0a 0d0c 0f0e \n1110 \n"},
      {"32 bits by default", {"-n", "5"}, "03020100 07060504 0b0a0908 0f0e0d0c \n13121110 \n"},
      {"32 bits, one full line", {"-b", "32", "-n", "4"}, "03020100 07060504 0b0a0908 0f0e0d0c \n"},
      {"64 bits", {"-b", "64", "-n", "3"}, "0706050403020100 0f0e0d0c0b0a0908 \n1716151413121110 \n"},
      // 128-bit units are read as consecutive 32-bit units.
      {"128 bits", {"-b", "128", "-n", "5"}, "03020100 07060504 0b0a0908 0f0e0d0c \n13121110 \n"},
      {"no units", {"-b", "8", "-n", "0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result r = poke(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Physpoke, InvalidWidths) {
  // Values outside the accepted widths are refused, the message echoing the text.
  for (const char* bits : {"12", "4", "0", "24", "65536"}) {
    SCOPED_TRACE(std::string("bits ") + bits);
    Result r = poke({"-b", bits});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, std::string("invalid bits:") + bits + "\n");
  }
  // Wider than one page could never be served from a single mapping.
  std::string over = std::to_string(kPage * 8 * 2);
  EXPECT_EQ(poke({"-b", over}).out, "invalid bits:" + over + "\n");
  // Unreadable text keeps the width it had.
  Result r = poke({"-b", "8", "-b", "x", "-n", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "00 01 \n");
}

TEST_F(Physpoke, PageWideUnitsStillStepPageByPage) {
  // A unit exactly one page wide: one unit per mapping, and the walk ends.
  Result r = poke({"-b", std::to_string(kPage * 8), "-n", "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, hex(unit(0, 4), 8) + " \n" + hex(unit(kPage, 4), 8) + " \n");
}

TEST_F(Physpoke, WideUnitsCutPagesSixteenBytesPerUnit) {
  // Two 16-byte units fit before the page end: two 32-bit reads there, then
  // two at the start of the next page.
  Result r = poke({"-b", "128", "-n", "4", "-a", hex(kPage - 0x20, 1)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, hex(unit(kPage - 0x20, 4), 8) + " " + hex(unit(kPage - 0x1c, 4), 8) + " \n" +
                       hex(unit(kPage, 4), 8) + " " + hex(unit(kPage + 4, 4), 8) + " \n");
}

// ------------------------------------------------------------------ page cut

TEST_F(Physpoke, PageCrossingStartsANewLine) {
  // Two words fit before the page end and make a line of their own; the other 30 start afresh at
  // the page start, four per line, seven full lines and one of two.
  size_t start = kPage - 8;
  Result r = poke({"-a", hex(start, 1), "-n", "0x20"});
  EXPECT_EQ(r.status, 0);
  std::string want = hex(unit(start, 4), 8) + " " + hex(unit(start + 4, 4), 8) + " \n";
  for (int line = 0; line < 8; ++line) {
    for (int k = 0; k < 4 && line * 4 + k < 30; ++k) want += hex(unit(kPage + 16 * line + 4 * k, 4), 8) + " ";
    want += "\n";
  }
  EXPECT_EQ(r.out, want);
  // Offsets kPage-8 to kPage-1 end in the bytes f8 to ff of page 0, so the first line is known
  // text.
  EXPECT_EQ(want.substr(0, 19), "fbfaf9f8 fffefdfc \n");
}

TEST_F(Physpoke, AddressColumnRunsOnAcrossChunks) {
  size_t start = kPage - 8;
  // -p labels the lines from 0x100 whatever the read address is.
  Result r = poke({"-a", hex(start, 1), "-n", "0x20", "-p", "0x100"});
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // One short line before the page end and eight after it.
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], "0x0000000000000100: fbfaf9f8 fffefdfc ");
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].substr(0, 20), "0x" + hex(0x100 + 16 * i, 16) + ": ") << i;
    EXPECT_EQ(got[i].substr(20, 9), hex(unit(kPage + 16 * (i - 1), 4), 8) + " ");
  }
  // The column advances by 16 bytes per line whatever the width.
  r = poke({"-b", "8", "-n", "0x11", "-p", "0"});
  EXPECT_EQ(r.out,
            "0x0000000000000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
            "0x0000000000000010: 10 \n");
  r = poke({"-b", "64", "-n", "3", "-p", "0x8"});
  EXPECT_EQ(r.out,
            "0x0000000000000008: 0706050403020100 0f0e0d0c0b0a0908 \n"
            "0x0000000000000018: 1716151413121110 \n");
}

TEST_F(Physpoke, FixedReadNeverLeavesThePage) {
  // The last word of the image: a read past it would fault.
  size_t start = kPages * kPage - 4;
  Result r = poke({"-f", "-a", hex(start, 1), "-n", "0x20"});
  EXPECT_EQ(r.status, 0);
  std::string word = hex(unit(start, 4), 8) + " ";
  std::string want;
  for (int line = 0; line < 8; ++line) want += word + word + word + word + "\n";
  EXPECT_EQ(r.out, want);
  // A fixed 8-bit read repeats byte 0x05, and -p still labels the line.
  r = poke({"-f", "-b", "8", "-n", "3", "-p", "0x0", "-a", "0x5"});
  EXPECT_EQ(r.out, "0x0000000000000000: 05 05 05 \n");
}

// ---------------------------------------------------------------------- writes

TEST_F(Physpoke, WriteValueEachWidth) {
  // Writes print nothing; the 16-bit value is cut to 0x7788 and stored as 88 77 each time, and
  // 128-bit units with -n 2 store only two 32-bit words, eight bytes.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    size_t off;
    std::vector<unsigned char> stored;
  } cases[] = {
      {"8 bits, three units", {"-a", "0x40", "-b", "8", "-n", "3", "-w", "0x5a"}, 0x40, {0x5a, 0x5a, 0x5a}},
      {"16 bits, value cut to the unit",
       {"-a", "0x40", "-b", "16", "-n", "2", "-w", "0x1122334455667788"},
       0x40,
       {0x88, 0x77, 0x88, 0x77}},
      {"32 bits by default", {"-a", "0x40", "-w", "0xa1b2c3d4"}, 0x40, {0xd4, 0xc3, 0xb2, 0xa1}},
      {"64 bits", {"-a", "0x40", "-b", "64", "-w", "0x0102030405060708"}, 0x40, {8, 7, 6, 5, 4, 3, 2, 1}},
      // 128-bit units store consecutive 32-bit words.
      {"128 bits",
       {"-a", "0x40", "-b", "128", "-n", "2", "-w", "0xaabbccdd"},
       0x40,
       {0xdd, 0xcc, 0xbb, 0xaa, 0xdd, 0xcc, 0xbb, 0xaa}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases share offset 0x40, so the image is restored before each case.
    write_file(image_, bytes_);
    Result r = poke(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::vector<unsigned char> want = bytes_;
    std::copy(c.stored.begin(), c.stored.end(), want.begin() + static_cast<long>(c.off));
    EXPECT_EQ(image_now(), want);
  }
}

TEST_F(Physpoke, WriteCrossesPages) {
  size_t start = kPage - 4;
  // Four bytes before the page end and four after it, stored through two mappings.
  Result r = poke({"-a", hex(start, 1), "-b", "8", "-n", "8", "-w", "0xa5"});
  EXPECT_EQ(r.status, 0);
  std::vector<unsigned char> want = bytes_;
  for (size_t i = start; i < start + 8; ++i) want[i] = 0xa5;
  EXPECT_EQ(image_now(), want);
  // The stored bytes read back through the tool as well.
  EXPECT_EQ(poke({"-a", hex(start, 1), "-b", "8", "-n", "8"}).out, "a5 a5 a5 a5 \na5 a5 a5 a5 \n");
}

TEST_F(Physpoke, FixedWriteStoresTheSameWord) {
  // -f stores the 32-bit 0x5a three times into the one word at 0x100, which becomes 5a 00 00 00.
  Result r = poke({"-f", "-n", "3", "-w", "0x5a", "-a", "0x100"});
  EXPECT_EQ(r.status, 0);
  std::vector<unsigned char> want = bytes_;
  want[0x100] = 0x5a;
  want[0x101] = want[0x102] = want[0x103] = 0;
  EXPECT_EQ(image_now(), want);
  // Far more units than the page holds, at the image's last word.
  size_t last = kPages * kPage - 4;
  // Far more stores than the page holds stay inside it with -f; only the status is checked.
  EXPECT_EQ(poke({"-f", "-n", "0x10000", "-w", "0x1", "-a", hex(last, 1)}).status, 0);
}

TEST_F(Physpoke, RandomWritesTakeUnitsFromTheRandomSource) {
  // Three 32-bit units take the first 12 bytes of the random source, in order.
  Result r = poke({"-r", "-a", "0x200", "-n", "3"});
  EXPECT_EQ(r.status, 0);
  std::vector<unsigned char> want = bytes_;
  std::copy(random_bytes_.begin(), random_bytes_.begin() + 12, want.begin() + 0x200);
  EXPECT_EQ(image_now(), want);

  // -w and -r together write random values; 64-bit units take 8 bytes each.
  r = poke({"-w", "0x5a", "-r", "-b", "64", "-a", "0x300", "-n", "2"});
  EXPECT_EQ(r.status, 0);
  std::copy(random_bytes_.begin(), random_bytes_.begin() + 16, want.begin() + 0x300);
  EXPECT_EQ(image_now(), want);

  // The random source is opened afresh for every page chunk.
  size_t start = kPage - 2;
  // Two bytes fit before the page end and two after it; the reopened source starts again at byte
  // 0, so both pairs store bytes 0 and 1.
  r = poke({"-r", "-b", "8", "-a", hex(start, 1), "-n", "4"});
  EXPECT_EQ(r.status, 0);
  want[start] = want[start + 2] = random_bytes_[0];
  want[start + 1] = want[start + 3] = random_bytes_[1];
  EXPECT_EQ(image_now(), want);

  // 128-bit units store 32-bit words, each from four random bytes.
  r = poke({"-r", "-b", "128", "-a", "0x400", "-n", "2"});
  EXPECT_EQ(r.status, 0);
  std::copy(random_bytes_.begin(), random_bytes_.begin() + 8, want.begin() + 0x400);
  EXPECT_EQ(image_now(), want);
}

TEST_F(Physpoke, RandomSourceFailures) {
  // With the source gone the open fails before any store, so the image is unchanged.
  unlink(random_.c_str());
  Result r = poke({"-r", "-a", "0x10"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "failed to open " + random_ + "\n");
  EXPECT_EQ(image_now(), bytes_);

  // A source that runs dry stops the run instead of storing stale values.
  write_file(random_, {1, 2, 3, 4, 5, 6});
  // Six bytes are fewer than the eight that two 32-bit units need, and the short read ends the run
  // with -1.
  r = poke({"-r", "-a", "0x10", "-n", "2"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "failed to read " + random_ + "\n");
}

TEST_F(Physpoke, InvalidWriteValueWritesNothing) {
  // The value is checked before the device is opened, so the image is unchanged.
  Result r = poke({"-w", "5z", "-a", "0x10"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "invalid value:5z\n");
  EXPECT_EQ(image_now(), bytes_);
}

// ------------------------------------------------------------- character mode

std::string raw(const std::vector<unsigned char>& b, size_t off, size_t n) {
  // The n bytes of b from off as a string, to compare with character-mode output, which writes the
  // bytes themselves.
  return std::string(reinterpret_cast<const char*>(b.data()) + off, n);
}

TEST_F(Physpoke, CharacterModeWidth8) {
  size_t start = kPage - 8;
  // 8-bit character mode writes the bytes with no spaces or newlines, and stays contiguous across
  // the page end.
  Result r = poke({"-c", "-b", "8", "-a", hex(start, 1), "-n", "0x10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, raw(bytes_, start, 16));
  // The fixed address repeats the byte at 0x41, which holds 0x41.
  r = poke({"-c", "-b", "8", "-f", "-a", "0x41", "-n", "3"});
  EXPECT_EQ(r.out, std::string(3, '\x41'));
}

TEST_F(Physpoke, CharacterModeWidth32CountsBytes) {
  // At 32 bits in character mode -n counts bytes, not words: 6 gives six bytes.
  Result r = poke({"-c", "-n", "0x6"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, raw(bytes_, 0, 6));
  // Across a page end the dump stays contiguous.
  size_t start = kPage - 8;
  // 0x13 bytes from kPage-8 come out as one run across the page end.
  r = poke({"-c", "-b", "32", "-a", hex(start, 1), "-n", "0x13"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, raw(bytes_, start, 0x13));
  // Fixed: the same word again and again, then the first bytes of it.
  r = poke({"-c", "-f", "-a", "0x40", "-n", "0x6"});
  EXPECT_EQ(r.out, raw(bytes_, 0x40, 4) + raw(bytes_, 0x40, 2));
}

TEST_F(Physpoke, CharacterModeSilentForOtherWidths) {
  // Character mode at these widths prints nothing and still succeeds.
  for (const char* bits : {"16", "64", "128"}) {
    SCOPED_TRACE(std::string("bits ") + bits);
    Result r = poke({"-c", "-b", bits, "-n", "0x20", "-a", hex(kPage - 0x10, 1)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Physpoke, WriteModeOutranksCharacterMode) {
  // With -w, -c is ignored: the description is a write line, no bytes are dumped, and the byte is
  // stored.
  Result r = poke({"-c", "-w", "0x77", "-b", "8", "-a", "0x10", "-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<w 8> addr:0x10 value:0x77 count:0x1\n");
  EXPECT_EQ(image_now()[0x10], 0x77);
}

// ----------------------------------------------------------- description lines

TEST_F(Physpoke, DescriptionLines) {
  // A read line shows addr, dumpaddr and count; the words at 0x10 are 13121110 and 17161514,
  // labelled from 0x40.
  Result r = poke({"-d", "-a", "0x10", "-n", "2", "-p", "0x40"});
  EXPECT_EQ(r.out, "<r 32> addr:0x10 dumpaddr:0x40 count:0x2\n0x0000000000000040: 13121110 17161514 \n");
  // A write line shows the value in place of dumpaddr.
  r = poke({"-d", "-w", "0x5a", "-b", "8", "-a", "0x20", "-n", "3"});
  EXPECT_EQ(r.out, "<w 8> addr:0x20 value:0x5a count:0x3\n");
  // A random write shows value:random.
  r = poke({"-d", "-r", "-b", "64", "-a", "0x800"});
  EXPECT_EQ(r.out, "<w 64> addr:0x800 value:random count:0x1\n");
  // The line comes before the raw bytes.
  r = poke({"-d", "-c", "-b", "8", "-n", "4"});
  EXPECT_EQ(r.out, "dump 0x4 chars from 0x0\n" + raw(bytes_, 0, 4));
  // Unreadable counts keep the count.
  r = poke({"-d", "-n", "zz"});
  EXPECT_EQ(r.out, "<r 32> addr:0x0 dumpaddr:0xffffffffffffffff count:0x1\n03020100 \n");
}

// -------------------------------------------------------------------- failures

TEST_F(Physpoke, DeviceAndPageFailures) {
  // The open failure names the device path given in the Target.
  Result r = poke({"-n", "2"}, kPage, "/nonexistent/mem");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "failed to open /nonexistent/mem\n");

  // The description line still comes first, then the page-size failure with strerror of
  // page_size_error; the message has two spaces before the error text.
  r = poke({"-d"}, 0);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "<r 32> addr:0x0 dumpaddr:0xffffffffffffffff count:0x1\nfailed to get page size,  " +
                       std::string(strerror(EINVAL)) + "\n");

  // A device that cannot be mapped: the failure ends the run with -1.
  r = poke({"-a", hex(2 * kPage + 8, 1), "-n", "4"}, kPage, "/dev/null");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "failed to mmap:0x" + hex(2 * kPage, 1) + "\n");
}

// --------------------------------------------------------- agreement with od

struct Line {
  // The address and the value words of one dump line, parsed alike from either tool.
  uint64_t addr;
  std::vector<std::string> values;
  bool operator==(const Line&) const = default;
};

// Each line must start with a "0x...:" label; dropping the colon leaves text that stoull in base
// 16 reads, 0x prefix included.
std::vector<Line> parse_poke(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    Line l{};
    words >> w;
    l.addr = std::stoull(w.substr(0, w.size() - 1), nullptr, 16);
    while (words >> w) l.values.push_back(w);
    lines.push_back(l);
  }
  return lines;
}

// od's lines; "*" stands for repeats of the line before up to the next address.
std::vector<Line> parse_od(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string line;
  // Set by a "*" line; the next address line fills in the repeats.
  bool repeat = false;
  while (std::getline(in, line)) {
    if (line == "*") {
      repeat = true;
      continue;
    }
    std::istringstream words(line);
    std::string w;
    Line l{};
    words >> w;
    l.addr = std::stoull(w, nullptr, 16);
    while (words >> w) l.values.push_back(w);
    if (repeat && !lines.empty()) {
      Line prev = lines.back();
      // Fills from the previous address + 16 up to but not including the new one, e.g. 0x1000 then
      // 0x1040 adds 0x1010, 0x1020 and 0x1030 with the previous values.
      for (uint64_t a = prev.addr + 16; a < l.addr; a += 16) lines.push_back(Line{a, prev.values});
      repeat = false;
    }
    // od ends with a line holding only the end offset; with no values it is not kept.
    if (!l.values.empty()) lines.push_back(l);
  }
  return lines;
}

// Standard output of a shell command, and its wait status.
std::string capture(const std::string& command, int* status) {
  testkit::Program p;
  p.argv = {"/bin/sh", "-c", command};
  const testkit::Outcome o = testkit::run(p);
  *status = o.wait_status();
  return o.out;
}

TEST_F(Physpoke, HexDumpAgreesWithOd) {
  // 64 KiB of pseudo-random bytes one page into a larger image.
  std::vector<unsigned char> big(static_cast<size_t>(2 * kPage + 65536));
  // A xorshift generator with a fixed seed; each byte is taken from bits 24 to 31, so every run
  // sees the same data.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& b : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x >> 24);
  }
  write_file(image_, big);
  const size_t off = static_cast<size_t>(kPage);
  // Widths in bytes: -b is 8 times the width and -n is 65536 divided by it, so every pass covers
  // the same 64 KiB.
  for (int width : {1, 2, 4, 8}) {
    SCOPED_TRACE("width " + std::to_string(width));
    Result r =
        poke({"-a", hex(off, 1), "-p", hex(off, 1), "-b", std::to_string(8 * width), "-n", hex(65536 / width, 1)});
    ASSERT_EQ(r.status, 0);
    int status = -1;
    std::string od = capture(
        "od -A x -t x" + std::to_string(width) + " -j " + std::to_string(off) + " -N 65536 '" + image_ + "'", &status);
    ASSERT_EQ(status, 0);
    std::vector<Line> ours = parse_poke(r.out);
    std::vector<Line> theirs = parse_od(od);
    // 65536 bytes at 16 per line is 4096 lines.
    ASSERT_EQ(ours.size(), 4096u);
    EXPECT_EQ(ours.front().addr, off);
    EXPECT_TRUE(ours == theirs);
  }
}

// ------------------------------------------------------------- the programs

TEST(PhyspokeProgram, StatusesOfTheRealProgram) {
  int status = -1;
  // main passes the real argv[0], so the Usage line shows the binary's path.
  std::string out = capture(std::string("'") + PHYSPOKE_BIN + "' -h", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.substr(0, 15), "VERSION: 1.2.0\n");
  EXPECT_NE(out.find(std::string("Usage: ") + PHYSPOKE_BIN + " [OPTION]... [VALUE]...\n"), std::string::npos);

  // Failures that stop before the memory device is touched end with -1.
  struct Case {
    const char* label;
    const char* args;
    std::string out;
  } cases[] = {
      {"no arguments", "", kUnknown},
      {"an unknown option", " -y 2>/dev/null", kUnknown},
      {"an unaligned address", " -a 0x1002", "addr:0x1002 is not bits:32 align\n"},
      {"a width wider than a page", " -b 65536", "invalid bits:65536\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    out = capture(std::string("'") + PHYSPOKE_BIN + "'" + c.args, &status);
    // run's -1 becomes exit status 255, the low eight bits.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(Physpoke, ImageDriverRunsTheOptionsOnAFile) {
  int status = -1;
  // The first argument is the image path and the rest are physpoke options, so reads and writes
  // reach the file.
  std::string out = capture(std::string("'") + PHYSPOKE_IMAGE_BIN + "' '" + image_ + "' -n 2 -p 0", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out, "0x0000000000000000: 03020100 07060504 \n");
  // An 8-bit write at 0x3 goes through the driver into the file.
  out = capture(std::string("'") + PHYSPOKE_IMAGE_BIN + "' '" + image_ + "' -b 8 -w 0x99 -a 0x3", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(image_now()[3], 0x99);
}

TEST_F(Physpoke, ImageDriverHelpIsItsUsage) {
  // Before an image, -h and --help print the driver's own usage; rfind at position 0 checks that
  // the output starts with it.
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    int status = -1;
    const std::string out = capture(std::string("'") + PHYSPOKE_IMAGE_BIN + "' " + flag, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.rfind(std::string("usage: ") + PHYSPOKE_IMAGE_BIN + " IMAGE [OPTION]...\n", 0), 0u) << out;
  }
  // After an image, -h is physpoke's own help.
  int status = -1;
  // Once an image is named, -h is passed on and prints physpoke's help.
  const std::string out = capture(std::string("'") + PHYSPOKE_IMAGE_BIN + "' '" + image_ + "' -h", &status);
  EXPECT_NE(out.find("VERSION: 1.2.0"), std::string::npos) << out;
}

TEST_F(Physpoke, ImageDriverNeedsNoMemoryOfItsOwn) {
  // An empty path means no fault library can be used in this build, so the test is skipped.
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "the sanitizer runtimes own malloc";
  // One allocation refused, the first few in turn (the driver's own set-up
  // among them): the dump is made all the same, whichever it is.
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    int status = -1;
    // exec makes the driver replace the shell, so the wait status is the driver's own.
    const std::string out = capture(std::string("exec env LD_PRELOAD='") + testkit::alloc_fault_lib() +
                                        "' STRESS_FAIL_ALLOC=" + std::to_string(n) + " STRESS_FAIL_ALLOC_COUNT=1 '" +
                                        PHYSPOKE_IMAGE_BIN + "' '" + image_ + "' -n 2 -p 0",
                                    &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "0x0000000000000000: 03020100 07060504 \n");
  }
}

}  // namespace

// Runs the image driver on the fixture's image with `args`; its wait status.
int run_image_driver(const std::string& image, const std::vector<std::string>& args) {
  testkit::Program p;
  p.argv = {PHYSPOKE_IMAGE_BIN, image};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  return testkit::run(p).wait_status();
}

TEST_F(Physpoke, AccessPastTheImageIsRefusedBeforeMapping) {
  // bytes_ has kPages pages, so the end is page-aligned and refusals at it name the page at
  // `size`.
  const uint64_t size = bytes_.size();
  const std::string end = hex(size, 1);
  const std::string refused = "failed to mmap:0x" + end + " (beyond the end of the image, 0x" + end + " bytes)\n";
  // The refusal message for another page address, still showing the image size.
  auto refused_at = [&](uint64_t page) {
    return "failed to mmap:0x" + hex(page, 1) + " (beyond the end of the image, 0x" + end + " bytes)\n";
  };
  // The original image with b stored at off.
  auto stored = [&](size_t off, std::vector<unsigned char> b) {
    std::vector<unsigned char> want = bytes_;
    std::copy(b.begin(), b.end(), want.begin() + static_cast<long>(off));
    return want;
  };
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
    // Expected whole image after the run; refused cases expect it unchanged, since refusal comes
    // before any store. A width of 4294967304, 2^32 + 8, is refused rather than taken as 8.
    std::vector<unsigned char> image;  // the image after the run
  } cases[] = {
      // Accesses that end exactly at the end of the image are served.
      {"the last unit", {"-a", hex(size - 4, 1)}, 0, hex(unit(size - 4, 4), 8) + " \n", bytes_},
      {"a 32-bit character dump up to the end",
       {"-a", hex(size - 16, 1), "-c", "-n", "0x10"},
       0,
       raw(bytes_, size - 16, 16),
       bytes_},
      {"a 32-bit character dump of the last word's first bytes",
       {"-a", hex(size - 4, 1), "-c", "-n", "3"},
       0,
       raw(bytes_, size - 4, 3),
       bytes_},
      {"a byte dump up to the end",
       {"-a", hex(size - 5, 1), "-c", "-b", "8", "-n", "5"},
       0,
       raw(bytes_, size - 5, 5),
       bytes_},
      {"a write up to the end, across a page",
       {"-a", hex(size - kPage - 4, 1), "-b", "8", "-n", hex(kPage + 4, 1), "-w", "0x11"},
       0,
       "",
       stored(size - kPage - 4, std::vector<unsigned char>(kPage + 4, 0x11))},
      // Accesses that reach past it are refused whole: no byte changes.
      {"one unit past the end", {"-a", end}, -1, refused, bytes_},
      {"a read across the end", {"-a", hex(size - 4, 1), "-n", "2"}, -1, refused, bytes_},
      {"a dump of the last page and one more",
       {"-a", hex(size - kPage, 1), "-n", hex(kPage / 4 + 1, 1)},
       -1,
       refused,
       bytes_},
      {"a 32-bit character dump one byte past the end",
       {"-a", hex(size - 16, 1), "-c", "-n", "0x11"},
       -1,
       refused,
       bytes_},
      {"a write whose first words fit", {"-a", hex(size - 8, 1), "-n", "0x20", "-w", "0x11"}, -1, refused, bytes_},
      {"random writes whose first page fits",
       {"-a", hex(size - kPage - 0x10, 1), "-b", "64", "-n", hex(kPage / 8 + 4, 1), "-r"},
       -1,
       refused,
       bytes_},
      {"a write a page past the end", {"-a", hex(size + kPage, 1), "-w", "0x5a"}, -1, refused_at(size + kPage), bytes_},
      {"a far address", {"-a", "0x100000000", "-b", "8"}, -1, refused_at(0x100000000ull), bytes_},
      {"a fixed write past the end", {"-a", end, "-f", "-n", "4", "-w", "0x1"}, -1, refused, bytes_},
      // Sums and numbers at the top of their fields are taken; one past is
      // refused with the option's line, before anything is written (a sum
      // past 2^64 would wrap round to a low address).
      {"address parts summed", {"-a", "0x8", "-+", "0x8", "-b", "8", "-w", "0x99"}, 0, "", stored(0x10, {0x99})},
      {"an address sum of all ones",
       {"-d", "-a", "0xfffffffffffffff0", "-a", "0xf", "-b", "8", "-w", "0x99"},
       -1,
       "<w 8> addr:0xffffffffffffffff value:0x99 count:0x1\n" + refused_at(~0ull / kPage * kPage),
       bytes_},
      {"an -a sum of 2^64",
       {"-a", "0xfffffffffffffff0", "-a", "0x10", "-b", "8", "-w", "0x99"},
       -1,
       "invalid addr:0x10\n",
       bytes_},
      {"an -a sum past 2^64 that would wrap to 0x10",
       {"-a", "0xfffffffffffffff0", "-a", "0x20", "-b", "8", "-w", "0x99"},
       -1,
       "invalid addr:0x20\n",
       bytes_},
      {"a -+ sum past 2^64",
       {"-a", "0xfffffffffffffff0", "-+", "0x20", "-b", "8", "-w", "0x99"},
       -1,
       "invalid addr:0x20\n",
       bytes_},
      {"-+ alone past 2^64",
       {"-+", "0xffffffffffffffff", "-+", "0x1", "-b", "8", "-w", "0x99"},
       -1,
       "invalid addr:0x1\n",
       bytes_},
      {"a -+ value past 64 bits",
       {"-+", "0x10000000000000010", "-w", "0x99"},
       -1,
       "invalid addr:0x10000000000000010\n",
       bytes_},
      {"a count of 32 bits",
       {"-d", "-n", "0xffffffff", "-w", "0x11"},
       -1,
       "<w 32> addr:0x0 value:0x11 count:0xffffffff\n" + refused,
       bytes_},
      {"a count past 32 bits", {"-n", "0x100000000", "-w", "0x11"}, -1, "invalid count:0x100000000\n", bytes_},
      {"a count past 64 bits",
       {"-n", "0x10000000000000001", "-w", "0x11"},
       -1,
       "invalid count:0x10000000000000001\n",
       bytes_},
      {"a dump address of 64 bits",
       {"-p", "0xfffffffffffffff0", "-n", "2"},
       0,
       hex(unit(0, 4), 8) + " " + hex(unit(4, 4), 8) + " \n",
       bytes_},
      {"a dump address past 64 bits",
       {"-p", "0x10000000000000000", "-n", "2"},
       -1,
       "invalid dumpaddr:0x10000000000000000\n",
       bytes_},
      {"a width past an int", {"-b", "4294967304", "-w", "0x11"}, -1, "invalid bits:4294967304\n", bytes_},
  };
  // Each case starts from the original image and checks status, output and bytes together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(image_, bytes_);
    const Result r = poke(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(image_now() == c.image);
  }
  // The program ends as the core does: 255 for a refusal, 0 up to the end.
  write_file(image_, bytes_);
  // The same refused write through the program: exit 255, not a signal, and no byte changed.
  int status = run_image_driver(image_, {"-a", hex(size - 8, 1), "-n", "0x20", "-w", "0x11"});
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_TRUE(image_now() == bytes_);
  // Sixteen bytes ending exactly at the end are served, exit 0.
  status = run_image_driver(image_, {"-a", hex(size - 16, 1), "-c", "-n", "0x10"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // An -a sum past 2^64 is refused by the program too, before anything is written.
  status = run_image_driver(image_, {"-a", "0xfffffffffffffff0", "-a", "0x20", "-b", "8", "-w", "0x99"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_TRUE(image_now() == bytes_);
}

// Random argument vectors over the image driver, as a hostile user would
// type them: every run ends with status 0 or 255, none by a signal.
TEST_F(Physpoke, RandomArgumentVectorsEndWithAStatus) {
  const uint64_t size = bytes_.size();
  // Aligned and unaligned offsets, the end and past it, far and near-2^64 values and unreadable
  // text.
  const std::vector<std::string> addresses = {"0",
                                              hex(4, 1),
                                              hex(kPage - 4, 1),
                                              hex(size - 8, 1),
                                              hex(size, 1),
                                              hex(size + 4, 1),
                                              "0x100000000",
                                              "0xfffffffffffffff0",
                                              "zz",
                                              "-1"};
  const std::vector<std::string> counts = {"1", "2", "0x10", "0x400", hex(kPage, 1), "0x10000", "0", "x"};
  const std::vector<std::string> widths = {"8", "16", "32", "64", "128", "7", "0"};
  uint64_t x = 0x2545f4914f6cdd1dull;
  // Returns a value in [0, n) from the fixed-seed xorshift, so every vector is the same on each
  // run.
  auto next = [&](size_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<size_t>(x % n);
  };
  // 2000 vectors, all of them where tables are walked whole, else 100 spread
  // over them (each vector is drawn all the same: the sample sees the same ones).
  constexpr size_t kVectors = 2000;
  std::vector<testkit::Program> programs;
  for (size_t v = 0; v < kVectors; ++v) {
    std::vector<std::string> args;
    // One to four options per vector.
    const size_t options = 1 + next(4);
    for (size_t k = 0; k < options; ++k) {
      // Eight choices, with -r in the default branch.
      switch (next(8)) {
        case 0:
          args.insert(args.end(), {"-a", addresses[next(addresses.size())]});
          break;
        case 1:
          args.insert(args.end(), {"-n", counts[next(counts.size())]});
          break;
        case 2:
          args.insert(args.end(), {"-b", widths[next(widths.size())]});
          break;
        case 3:
          args.insert(args.end(), {"-w", next(2) ? "0x5a" : "q"});
          break;
        case 4:
          args.push_back(next(2) ? "-f" : "-c");
          break;
        case 5:
          args.insert(args.end(), {"-+", addresses[next(addresses.size())]});
          break;
        case 6:
          args.insert(args.end(), {"-p", "0"});
          break;
        default:
          args.push_back("-r");
          break;
      }
    }
    // Every vector is drawn before this check, so the generator state, and with it the vectors
    // kept, do not depend on the sample.
    if (!testkit::walk_takes(v, kVectors, 100)) continue;
    testkit::Program p;
    p.argv = {PHYSPOKE_IMAGE_BIN, image_};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    programs.push_back(std::move(p));
  }
  // Eight at a time: each run is a short program start, which a busy
  // machine makes the most of the time.
  for (size_t at = 0; at < programs.size(); at += 8) {
    const std::vector<testkit::Program> batch(programs.begin() + static_cast<long>(at),
                                              programs.begin() + static_cast<long>(std::min(at + 8, programs.size())));
    const std::vector<testkit::Outcome> ends = testkit::run_all(batch);
    for (size_t i = 0; i < ends.size(); ++i) {
      const int status = ends[i].wait_status();
      std::string line;
      // The arguments after the driver path and the image, shown if a run fails.
      for (size_t a = 2; a < batch[i].argv.size(); ++a) line += batch[i].argv[a] + " ";
      // A run ended by a signal fails the test and reports the signal number.
      ASSERT_TRUE(WIFEXITED(status)) << line << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      // 255 is run's -1 as an exit status.
      ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 255) << line << WEXITSTATUS(status);
    }
  }
}
