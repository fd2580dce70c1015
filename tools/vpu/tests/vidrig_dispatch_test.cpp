// Which tool vidrig runs: by option or by the program's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/temp_dir.h"
#include "vidrig_dispatch.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char VIDRIG_DIR[];

namespace {

TEST(VidrigDispatch, ChoiceByOptionOrName) {
  struct Row {
    const char* label;
    std::vector<const char*> argv;
    vidrig_tool tool;
  };
  const Row rows[] = {
      {"video by default", {"vidrig", "-vpud", "a.h264"}, vidrig_tool::video},
      {"decode option", {"vidrig", "-i", "x.jpg", "--hxjpeg-decode"}, vidrig_tool::jpeg_decode},
      {"encode option", {"./bin/vidrig", "--hxjpeg-encode", "-n", "2"}, vidrig_tool::jpeg_encode},
      {"decode wins over encode", {"vidrig", "--hxjpeg-encode", "--hxjpeg-decode"}, vidrig_tool::jpeg_decode},
      {"decode by name", {"/opt/x/hx_jpeg_decode_test", "-t", "2"}, vidrig_tool::jpeg_decode},
      {"encode by name, whatever the options", {"hx_jpeg_encode_test", "-vpud"}, vidrig_tool::jpeg_encode},
      {"pcie tool by option", {"vidrig", "--pcie-tool"}, vidrig_tool::pcie_tool},
      {"pcie tool by name", {"/usr/bin/pcie-tool"}, vidrig_tool::pcie_tool},
      {"the option must match whole", {"vidrig", "--hxjpeg-decoder", "--hxjpeg"}, vidrig_tool::video},
      {"the name must match whole", {"hx_jpeg_decode_test2"}, vidrig_tool::video},
      {"an option as the value of nothing", {"vidrig", "-h", "--hxjpeg-encode"}, vidrig_tool::jpeg_encode},
      // The switches have no short name, which an empty argument never matches.
      {"an empty argument chooses no tool", {"vidrig", "-vpud", "-skip1", "a.h264", ""}, vidrig_tool::video},
      {"an empty argument after the encode option",
       {"vidrig", "--hxjpeg-encode", "-n", "2", ""},
       vidrig_tool::jpeg_encode},
      {"an empty argument alone", {"vidrig", ""}, vidrig_tool::video},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(vidrig_choose_tool(static_cast<int>(row.argv.size()), row.argv.data()), row.tool);
  }
}

TEST(VidrigDispatch, NoArgumentsEndTheProcess) {
  // Earlier tests of the program leave engine threads: a child forked from
  // them would run the exit handlers over state those threads held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(vidrig_extend_function(0, nullptr), testing::ExitedWithCode(1),
              "");  // the message goes to standard output
}

TEST(VidrigDispatch, ProgramRunsTheChosenTool) {
  struct Row {
    const char* label;
    std::vector<std::string> argv;
    int status;
    std::string out;
  };
  const std::string dir = VIDRIG_DIR;
  const Row rows[] = {
      {"encode by name", {dir + "/hx_jpeg_encode_test"}, 1, "\n\t Error param input (null) width 0 height 0 \n\n"},
      {"encode by option",
       {dir + "/vidrig", "--hxjpeg-encode", "--width", "8"},
       1,
       "\n\t Error param input (null) width 8 height 0 \n\n"},
      {"decode version by name",
       {dir + "/hx_jpeg_decode_test", "-v"},
       0,
       "\n\t JPEG Decode Testbench Version: 1.0 \n\n"},
      {"pcie tool", {dir + "/vidrig", "--pcie-tool"}, 1, "pcie-tool: the PCIe tool function is not implemented.\n"},
      // An empty argument runs no JPEG tool: the video tool refuses it as a
      // file name, before any device work.
      {"empty argument to the video tool",
       {dir + "/vidrig", "-vpud", "-skip1", "a.h264", ""},
       1,
       "save 1 frame every 1 frames\nfile0:a.h264\ninvalid para[], Please usage: vidrig -h\nan input's name must hold "
       "one of .yuv (raw pictures), .264 or .h264 (H.264), .265 or .hevc (HEVC), .ivf (AV1 in IVF), .avs (AVS2), .jpg "
       "or .jpeg (JPEG)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testkit::TempDir cwd;
    testkit::Outcome r = testkit::run(row.argv, cwd.path());
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
  }
}

}  // namespace
