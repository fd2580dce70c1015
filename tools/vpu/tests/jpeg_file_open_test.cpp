// Files of the JPEG tools that cannot be opened: the test program owns fopen
// and fdopen here (not in the sanitizer builds, whose runtimes own them) and
// refuses the opens it is told to with the errno it is given, as the C
// library does when the memory for the stream runs out. Memory that runs
// out ends the encoder with its out-of-memory status after the guard's
// report; any other reason keeps the guard's abort; each line gives the
// system's reason.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "jpeg_encode.h"
#include "jpeg_fixture.h"
#include "jpeg_samples.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

// What the next opens meet: the name whose fopen fails (empty: none) and
// whether fdopen fails, with the errno. Set before the tool starts its
// threads.
char refused_name[4096] = "";
std::atomic<bool> refuse_fdopen{false};
std::atomic<int> refused_errno{0};

}  // namespace

extern "C" FILE* fopen(const char* name, const char* mode) {
  using Open = FILE* (*)(const char*, const char*);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fopen"));
  if (refused_errno.load() != 0 && refused_name[0] != '\0' && std::strcmp(name, refused_name) == 0) {
    errno = refused_errno.load();
    return nullptr;
  }
  return real(name, mode);
}

extern "C" FILE* fdopen(int fd, const char* mode) {
  using Open = FILE* (*)(int, const char*);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fdopen"));
  if (refused_errno.load() != 0 && refuse_fdopen.load()) {
    errno = refused_errno.load();
    return nullptr;
  }
  return real(fd, mode);
}

namespace {

// The death tests' children run the test again from its start: they work in
// the parent's directory, handed down in the environment, and make none of
// their own (they end without removing anything).
constexpr const char* kWorkDirVariable = "VIDRIG_FILE_OPEN_TEST_DIR";

// The parent's directory, its inputs, and what it leaves set for the children.
class WorkDir {
 public:
  WorkDir() {
    if (const char* inherited = std::getenv(kWorkDirVariable)) {
      path_ = inherited;
      return;
    }
    own_ = std::make_unique<testkit::TempDir>();
    path_ = own_->path();
    setenv(kWorkDirVariable, path_.c_str(), 1);
    ready_ = write_file(path_ + "/pic.yuv", make_i420(160, 96, 40));
    std::error_code e;
    std::filesystem::create_directories(path_ + "/set", e);
    std::filesystem::copy_file(jpeg_picture("set/pic0.jpg"), path_ + "/set/pic0.jpg", e);
    ready_ = ready_ && !e;
  }
  ~WorkDir() {
    refused_name[0] = '\0';
    refuse_fdopen = false;
    refused_errno = 0;
    if (own_ != nullptr) unsetenv(kWorkDirVariable);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  bool ready() const { return ready_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::unique_ptr<testkit::TempDir> own_;
  std::string path_;
  bool ready_ = true;
};

// Runs the tool in the death test's child, its standard output joined to
// standard error (where the death test looks), and ends the child with the
// tool's status.
[[noreturn]] void run_and_exit(int (*entry)(int, const char* const[]), const std::vector<std::string>& args) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::vector<const char*> argv = {"vidrig"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  const int status = entry(static_cast<int>(argv.size()), argv.data());
  std::fflush(nullptr);
  std::_Exit(status);
}

TEST(JpegFileOpen, ReasonIsSaidAndMemoryThatRanOutEndsAsSuch) {
  // The engine stand-in's threads may be alive: the child starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WorkDir dir;
  ASSERT_TRUE(dir.ready());
  const std::string input = dir / "pic.yuv", output = dir / "out.jpg", batch = dir / "set";
  const std::vector<std::string> encode = {"-i", input, "--width", "160", "--height", "96",
                                           "-n", "2",   "-w",      "-o",  output,     "--no-fps-print"};
  const std::vector<std::string> decode_single = {"-i", jpeg_picture("p420.jpg"), "-w", "-o", output};
  const std::vector<std::string> decode_batch = {"-i", batch, "-b", "2", "-w", "-o", output};
  const std::string out_jpg = "/[^\n]*/out\\.jpg";
  const std::string report = "\x1b\\[31merror: '[^']*'\\(%d\\) from write_output\\(inst, params, &info, k\\) at ";
  auto guard = [&](int code) {
    char text[256];
    std::snprintf(text, sizeof text, report.c_str(), code);
    return std::string(text);
  };
  struct Row {
    const char* label;
    int (*entry)(int, const char* const[]);
    const std::vector<std::string>* args;
    bool fdopen;  // else the fopen of the output
    int error;
    std::function<bool(int)> ends;
    std::string lines;  // a regular expression over both streams
  };
  const Row rows[] = {
      {"encode, output without memory: the report, then the out-of-memory status", run_jpeg_encode_test, &encode, false,
       ENOMEM, testing::ExitedWithCode(1), "Cannot open image: " + out_jpg + ": Cannot allocate memory\n" + guard(2)},
      {"encode, output refused: the report, then the guard's abort", run_jpeg_encode_test, &encode, false, EACCES,
       testing::KilledBySignal(SIGABRT), "Cannot open image: " + out_jpg + ": Permission denied\n" + guard(999)},
      {"encode, input's stream without memory: the loader's line", run_jpeg_encode_test, &encode, true, ENOMEM,
       testing::ExitedWithCode(1), "getInputFromFile sys memory isn't enough\n"},
      {"decode, output without memory: the pass fails with the reason", run_jpeg_decode_test, &decode_single, false,
       ENOMEM, testing::ExitedWithCode(255), "Cannot write \"" + out_jpg + "\": Cannot allocate memory\n"},
      {"decode, batch output without memory", run_jpeg_decode_test, &decode_batch, false, ENOMEM,
       testing::ExitedWithCode(255), "Cannot write \"" + out_jpg + "\": Cannot allocate memory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::snprintf(refused_name, sizeof refused_name, "%s", row.fdopen ? "" : output.c_str());
    refuse_fdopen = row.fdopen;
    refused_errno = row.error;
    EXPECT_EXIT(run_and_exit(row.entry, *row.args), row.ends, row.lines);
  }
}

}  // namespace
