// Options of the copy test, the option check, the running figures and the
// result file: no driver needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "p2p_fixture.h"
#include "testkit/capture.h"

using namespace p2ptest;

namespace {

// Zeroed options with only the port, copy count and size presets filled in; the first table case
// pins these values at 9600, 1 and 0x8000000.
p2p_options defaults() {
  p2p_options o{};
  o.port = P2P_DEFAULT_PORT;
  o.times = P2P_DEFAULT_TIMES;
  o.size = P2P_DEFAULT_SIZE;
  return o;
}

// Puts the program name in front and parses a copy of the strings kept in a static vector, because
// o.server points into them; the next call replaces that vector, so a server pointer is valid only
// until the next parse.
p2p_options parse(std::vector<std::string> args) {
  args.insert(args.begin(), "sdmap2p");
  std::vector<char*> argv;
  static std::vector<std::string> keep;  // server text points into the vector
  keep = args;
  for (auto& a : keep) argv.push_back(a.data());
  argv.push_back(nullptr);
  p2p_options o = defaults();
  // argc counts the arguments without the trailing null entry.
  parse_opts(static_cast<int>(keep.size()), argv.data(), &o);
  return o;
}

TEST(CopyTestOptions, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    void (*expect)(const p2p_options&);
  } cases[] = {
      {"nothing keeps the presets",
       {},
       [](const p2p_options& o) {
         EXPECT_EQ(o.port, 9600);
         EXPECT_EQ(o.times, 1);
         EXPECT_EQ(o.size, 0x8000000u);
         EXPECT_EQ(o.server, nullptr);
       }},
      {"short options",
       {"-l", "1", "-p", "2", "-S", "10.0.0.7", "-P", "9700", "-t", "5", "-s", "4096", "-w", "1", "-r", "-c", "-e",
        "-f"},
       [](const p2p_options& o) {
         EXPECT_EQ(o.local, 1);
         EXPECT_EQ(o.peer, 2);
         EXPECT_STREQ(o.server, "10.0.0.7");
         EXPECT_EQ(o.port, 9700);
         EXPECT_EQ(o.times, 5);
         EXPECT_EQ(o.size, 4096u);
         EXPECT_EQ(o.switch_type, 1);
         EXPECT_EQ(o.reverse, 1);
         EXPECT_EQ(o.check, 1);
         EXPECT_EQ(o.endless, 1);
         EXPECT_EQ(o.full_addr, 1);
       }},
      {"long options",
       {"--local=3", "--peer", "1", "--server=1.2.3.4", "--port=1", "--times=7", "--size=100", "--switch=2",
        "--bar=0x1000", "--reverse", "--check", "--endless", "--full-addr"},
       [](const p2p_options& o) {
         EXPECT_EQ(o.local, 3);
         EXPECT_EQ(o.peer, 1);
         EXPECT_STREQ(o.server, "1.2.3.4");
         EXPECT_EQ(o.port, 1);
         EXPECT_EQ(o.times, 7);
         EXPECT_EQ(o.size, 100u);
         EXPECT_EQ(o.switch_type, 2);
         EXPECT_EQ(o.remote_base, 0x1000u);
         EXPECT_EQ(o.reverse + o.check + o.endless + o.full_addr, 4);
       }},
      {"-b without 0x leaves the base", {"-b", "1000"}, [](const p2p_options& o) { EXPECT_EQ(o.remote_base, 0u); }},
      {"-b with 0x", {"-b", "0xFfF000"}, [](const p2p_options& o) { EXPECT_EQ(o.remote_base, 0xFFF000u); }},
      {"negative size widens", {"-s", "-1"}, [](const p2p_options& o) { EXPECT_EQ(o.size, ~0ull); }},
      {"blanks and a sign before the digits, as atoi takes them",
       {"-t", " 12", "-l", "+1", "-p", "-0"},
       [](const p2p_options& o) {
         // " 12" reads as 12, "+1" as 1 and "-0" as 0.
         EXPECT_EQ(o.times, 12);
         EXPECT_EQ(o.local, 1);
         EXPECT_EQ(o.peer, 0);
       }},
      {"plain decimals of the lab's sizes and ports",
       {"-s", "16777216", "-P", "47104"},
       [](const p2p_options& o) {
         EXPECT_EQ(o.size, 16777216u);
         EXPECT_EQ(o.port, 47104);
       }},
      {"1 GiB, the largest copy", {"-s", "1073741824"}, [](const p2p_options& o) { EXPECT_EQ(o.size, 1ull << 30); }},
      {"the ends of an int",
       {"-s", "2147483647", "-t", "-2147483648"},
       [](const p2p_options& o) {
         // Both ends of an int are accepted: 2147483647 as a size and -2147483648 as a copy count.
         EXPECT_EQ(o.size, 2147483647u);
         EXPECT_EQ(o.times, INT_MIN);
       }},
      {"-b, all 64 bits", {"-b", "0xffffffffffffffff"}, [](const p2p_options& o) { EXPECT_EQ(o.remote_base, ~0ull); }},
      {"-b with 0X leaves the base", {"-b", "0X10"}, [](const p2p_options& o) { EXPECT_EQ(o.remote_base, 0u); }},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect(parse(c.args));
  }
  // A second vector in the same process is parsed from its start.
  EXPECT_EQ(parse({"-l", "4"}).local, 4);
  // The parser starts again from the first argument on each call, so the second vector yields 5,
  // not a leftover from the first.
  EXPECT_EQ(parse({"-l", "5"}).local, 5);
}

// Each EXPECT_EXIT runs parse in a child process; the threadsafe style makes that child run the
// test binary again, so only the child exits.
TEST(CopyTestOptions, HelpAndBadOptionsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse({"--help"}), ::testing::ExitedWithCode(0), "");
  auto decimal = [](const std::string& option_and_text) {
    return "sdmap2p: " + option_and_text + " is not a decimal number from -2147483648 to 2147483647\n";
  };
  auto base = [](const std::string& text) {
    return "sdmap2p: -b (--bar) '" + text + "' is not a hexadecimal number of at most 64 bits\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;  // the refusal on standard error; "": getopt's own words, then the help text
  } bad[] = {
      {"unknown short", {"-d", "5"}, ""},
      {"unknown long", {"--Port=1"}, ""},
      {"missing argument", {"-l"}, ""},
      {"missing long argument", {"--size"}, ""},
      // What atoi would misread is refused before anything runs: a size
      // with a unit would copy 16 or 1 bytes and pass.
      {"a size in MiB", {"-s", "16M", "-c"}, decimal("-s (--size) '16M'")},
      {"a size in GiB", {"--size=1G"}, decimal("-s (--size) '1G'")},
      {"a size past an int", {"-s", "4294967297"}, decimal("-s (--size) '4294967297'")},
      {"a size of one past an int", {"-s", "2147483648"}, decimal("-s (--size) '2147483648'")},
      {"a size with text after it", {"-s", "1048576abc"}, decimal("-s (--size) '1048576abc'")},
      {"a port with text after it", {"-P", "47104x"}, decimal("-P (--port) '47104x'")},
      {"a port past an int", {"-P", "4294977896"}, decimal("-P (--port) '4294977896'")},
      {"copies with text after them", {"-t", "12abc"}, decimal("-t (--times) '12abc'")},
      {"copies below an int", {"-t", "-2147483649"}, decimal("-t (--times) '-2147483649'")},
      {"a local device that is no number", {"-l", "x"}, decimal("-l (--local) 'x'")},
      {"an empty peer", {"-p", ""}, decimal("-p (--peer) ''")},
      {"a switch type with a blank after it", {"-w", "1 "}, decimal("-w (--switch) '1 '")},
      {"a base with text after it", {"-b", "0x7000000000zz"}, base("0x7000000000zz")},
      {"a base past 64 bits", {"-b", "0x10000000000000000"}, base("0x10000000000000000")},
      {"a base of the prefix alone", {"-b", "0x"}, base("0x")},
  };
  // An empty expected text checks only exit code 1; otherwise standard error must equal the
  // refusal exactly.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    if (c.says.empty())
      EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(1), "");
    else
      EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(1), ::testing::Eq(c.says));
  }
}

// Standard output is captured and compared byte for byte, with the given program name placed into
// the first line.
TEST(CopyTestOptions, HelpTextWordForWord) {
  testkit::Capture capture(testkit::Stream::out);
  print_usage("prog");
  std::string out = capture.text();
  EXPECT_EQ(out,
            "Usage: prog [-l LOCAL_DEVICE] [-p PEER_DEVICE] [-s SERVER_ADDRESS] [-t TIMES] [-d DATA_SIZE] [-rh]\n"
            "Options:\n"
            "  -h, --help       Show this help message and exit.\n"
            "  -l, --local      Specify local device ID.\n"
            "  -p, --peer       Specify peer device ID.\n"
            "  -S, --server     Specify remote server's address.\n"
            "  -P, --Port       Specify remote server's port, default 9600.\n"
            "  -t, --times      Specify copy times, default 1.\n"
            "  -r, --reverse    Specify copy direction from peer to local, default local to peer.\n"
            "  -s, --size       Specify copy data size (Byte), default 128MB, no more than 1024MB.\n"
            "  -w, --switch     Specify switch type, 0 - normal, 1 - quarn, 2 - halvo, default 0.\n"
            "  -c, --check      Check copy result if set.\n"
            "  -b, --bar        Specify remote base of peer device.\n"
            "  -f, --full-addr  Specify full address test mode.\n"
            "  -e, --endless    Specify run test endless.\n");
}

// check_opts writes to the globals is_check and switch_mode and logs through log_fd, so each test
// logs to a temporary file, sees a table of two devices, and starts and ends with both flags
// cleared.
class OptionCheck : public ::testing::Test {
 protected:
  FILE* logf = nullptr;
  int saved_nums = 0;
  void SetUp() override {
    logf = tmpfile();
    log_fd = fileno(logf);
    saved_nums = qv_nums;
    qv_nums = 2;
    is_check = 0;
    switch_mode = 0;
  }
  void TearDown() override {
    qv_nums = saved_nums;
    log_fd = 0;
    fclose(logf);
    is_check = 0;
    switch_mode = 0;
  }
};

TEST_F(OptionCheck, Table) {
  static char server[] = "127.0.0.1";
  struct Case {
    const char* name;
    void (*set)(p2p_options&);
    int code;
  } cases[] = {
      {"defaults pass", [](p2p_options&) {}, 0},
      {"local negative", [](p2p_options& o) { o.local = -1; }, 2},
      {"local beyond the table", [](p2p_options& o) { o.local = 2; }, 2},
      {"peer negative", [](p2p_options& o) { o.peer = -1; }, 2},
      {"peer beyond the table", [](p2p_options& o) { o.peer = 2; }, 2},
      {"peer beyond the table is the server's to check",
       [](p2p_options& o) {
         o.peer = 7;
         o.server = server;
       },
       0},
      {"size 0", [](p2p_options& o) { o.size = 0; }, 4},
      {"size 1 GiB", [](p2p_options& o) { o.size = 0x40000000; }, 0},
      {"size 1 GiB + 1", [](p2p_options& o) { o.size = 0x40000001; }, 4},
      {"any size for the full-address test",
       [](p2p_options& o) {
         o.size = 0;
         o.full_addr = 1;
       },
       0},
      {"halvo without a base", [](p2p_options& o) { o.switch_type = 2; }, 12},
      {"halvo with a base",
       [](p2p_options& o) {
         o.switch_type = 2;
         o.remote_base = 0x1000;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p2p_options o = defaults();
    // Peer 1 and the default local 0 both fit the two-device table, so each case changes only what
    // it names.
    o.peer = 1;
    c.set(o);
    EXPECT_EQ(check_opts(&o), c.code);
  }
  // No case sets check, so the table leaves is_check at 0.
  EXPECT_EQ(is_check, 0);
  p2p_options o = defaults();
  o.check = 1;
  o.switch_type = 1;
  EXPECT_EQ(check_opts(&o), 0);
  EXPECT_EQ(is_check, 1);
  EXPECT_EQ(switch_mode, 1);
  o.check = 0;
  EXPECT_EQ(check_opts(&o), 0);
  EXPECT_EQ(is_check, 1);  // never cleared once set
}

// The values follow 10000 divided by times in integers (5000 gives 2, 5001 gives 1, 10001 gives
// 0), and 0 or a negative count gives 0.
TEST(RunningFigures, CadenceTable) {
  struct Case {
    int times;
    unsigned cadence;
  } cases[] = {{1, 10000}, {0, 0}, {5000, 2}, {5001, 1}, {10000, 1}, {10001, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times);
    EXPECT_EQ(p2p_cadence(c.times), c.cadence);
  }
}

TEST(RunningFigures, CostRateAndMeans) {
  timespec t0{10, 999999000}, t1{11, 1000};
  // From 10.999999000 s to 11.000001000 s: 1 s minus 999998 us is 2 us.
  EXPECT_EQ(p2p_cost_us(&t0, &t1), 2u);
  timespec t2{12, 500000000};
  EXPECT_EQ(p2p_cost_us(&t0, &t2), 1500001u);  // the nanosecond difference is divided on its own
  // 1 MiB once in 1,000 us is 1,000 MB/s of 2^20 bytes.
  EXPECT_FLOAT_EQ(p2p_rate(1 << 20, 1, 1000), 1000.0f);
  // Four copies of 1 MiB in 2000 us make 2000 of the same units.
  EXPECT_FLOAT_EQ(p2p_rate(1 << 20, 4, 2000), 2000.0f);
  EXPECT_GT(p2p_rate(4096, 1, 0), 0.0f);  // a zero-microsecond submission gives no infinity
  EXPECT_LT(p2p_rate(4096, 1, 0), 1e30f);
  float m = 0, r = 0;
  const uint64_t costs[] = {100, 200, 300, 400};
  const float rates[] = {10, 20, 30, 40};
  // Both running means take the sample number counting from 1; after four samples they equal the
  // plain means, 250 and 25.
  for (int i = 1; i <= 4; ++i) {
    m = p2p_mean_cost(m, i, costs[i - 1]);
    r = p2p_mean_rate(r, i, rates[i - 1]);
  }
  EXPECT_FLOAT_EQ(m, 250.0f);
  EXPECT_FLOAT_EQ(r, 25.0f);
  // The rate mean is single precision throughout, evaluated as (mean / i) * (i - 1) + rate / i.
  float want = 1.0f / 3.0f * 2.0f + 7.0f / 3.0f;
  // The comparison is exact, so a different order of single-precision operations could fail here
  // even though the result is the same mathematically.
  EXPECT_EQ(p2p_mean_rate(1.0f, 3, 7.0f), want);
}

TEST(ResultFile, OneLineRewrittenUnderTheLock) {
  Scratch s;
  std::string path = s.om("from_0_to_1");
  FILE* logf = tmpfile();
  log_fd = fileno(logf);
  // The file holds one line of the first number, the rate with two decimals and then the second
  // number, and it is created with mode 0600.
  update_result_file(path.c_str(), 1234, 7, 56.789f);
  EXPECT_EQ(s.read(path), "1234 56.79 7\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reader holding the lock never sees the file emptied under it.
  int reader = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(flock(reader, LOCK_EX), 0);
  std::thread writer([&] { update_result_file(path.c_str(), 99, 8, 1.0f); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.read(path), "1234 56.79 7\n");
  flock(reader, LOCK_UN);
  writer.join();
  close(reader);
  EXPECT_EQ(s.read(path), "99 1.00 8\n");

  // A path whose directory does not exist makes update_result_file log the open failure rather
  // than stop the process.
  update_result_file((s.dir + "/missing/dir/file").c_str(), 1, 1, 1.0f);
  // log_fd is reset before the temporary file is read back, so nothing more is written to it while
  // it is being read.
  log_fd = 0;
  fflush(logf);
  rewind(logf);
  char buf[512] = {};
  fread(buf, 1, sizeof buf - 1, logf);
  fclose(logf);
  EXPECT_NE(std::string(buf).find("open " + s.dir + "/missing/dir/file failed"), std::string::npos);
}

}  // namespace
