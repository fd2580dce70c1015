// Fuzz target: vidrig's command lines. The same words go through the choice
// of tool, the video tool's option walk and the JPEG decode tool's option
// registry (command_parser). "-h" and "-v" end the JPEG tool's process by
// design, so lines holding them skip that parser.
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"

#include "jpeg_decode.h"
#include "video_options.h"
#include "vidrig_dispatch.h"

namespace {

bool ends_the_process(const std::string& w) { return w == "-h" || w == "--help" || w == "-v" || w == "--version"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool env = [] {
    setenv("QV_TEST_RESOURCES", "/nonexistent/resources", 1);
    return true;
  }();
  (void)env;
  std::vector<std::string> words = fuzz_input::command_words("vidrig", data, size);
  if (words.size() > 1100) return -1;

  std::vector<char*> argv = fuzz_input::argv_of(words);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  const vidrig_tool tool = vidrig_choose_tool(argc, argv.data());
  FUZZ_CHECK(tool == vidrig_tool::video || tool == vidrig_tool::jpeg_decode || tool == vidrig_tool::jpeg_encode ||
             tool == vidrig_tool::pcie_tool);

  static args list;  // large: off the stack
  list = args{};
  video_settings s;
  const walk_status st = video_option_walk(argc, argv.data(), s, list);
  FUZZ_CHECK(st == walk_status::run || st == walk_status::exit_ok || st == walk_status::exit_fail);
  FUZZ_CHECK(list.file_count <= kMaxInputFiles);
  if (st == walk_status::run) {  // counts within their stated limits
    FUZZ_CHECK(s.concurrency_num <= kMaxConcurrency);
    for (uint32_t count : {s.test_times, s.stop_output_frame_num, s.skip_output_frame_num, s.file_load_len, s.bps})
      FUZZ_CHECK(count <= static_cast<uint32_t>(kMaxCount));
    FUZZ_CHECK(s.nsync == 0 || s.nsync == 1);
  }
  for (uint32_t i = 0; i < list.file_count; ++i) FUZZ_CHECK(list.param[i].file != nullptr);

  bool exits = false;
  for (const auto& w : words) exits = exits || ends_the_process(w);
  if (!exits) {
    params_t params;
    if (parse_commmand_line(argc, argv.data(), params)) {
      FUZZ_CHECK(params.thread_num >= 0 && params.thread_num <= kMaxThreads);
      FUZZ_CHECK(params.batch_size >= 0 && params.batch_size <= kMaxBatchSize);
      FUZZ_CHECK(params.output_format >= -1 && params.output_format <= 10);
      FUZZ_CHECK(params.decode_images >= 0);
    }
  }
  // The caller's words are never touched.
  for (int i = 0; i < argc; ++i) FUZZ_CHECK(argv[i] == words[i].data());
  return 0;
}
