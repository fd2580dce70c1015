/*
 * Picks one of the program's tools from its flags and from its own name. It then either ends the
 * process inside the chosen JPEG tool or returns so the video tool runs. Decode is tested first,
 * then encode, then the PCIe tool, so the first match wins when several flags are given.
 */
#include "vidrig_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_parser.h"
#include "jpeg_decode.h"
#include "jpeg_encode.h"

vidrig_tool vidrig_choose_tool(int argc, const char* const argv[]) {
  command_parser parser(argc, argv);
  // Only the part of argv[0] after its last slash is compared with the tool names. A null or
  // missing argv[0] compares as an empty name.
  const char* slash = argc > 0 && argv != nullptr && argv[0] != nullptr ? std::strrchr(argv[0], '/') : nullptr;
  const char* name = slash != nullptr ? slash + 1 : (argc > 0 && argv != nullptr && argv[0] ? argv[0] : "");
  bool decode = false, encode = false, pcie = false;
  parser.get_option(decode, "--hxjpeg-decode", nullptr, nullptr);
  if (decode || std::strcmp(name, "hx_jpeg_decode_test") == 0) return vidrig_tool::jpeg_decode;
  parser.get_option(encode, "--hxjpeg-encode", nullptr, nullptr);
  if (encode || std::strcmp(name, "hx_jpeg_encode_test") == 0) return vidrig_tool::jpeg_encode;
  parser.get_option(pcie, "--pcie-tool", nullptr, nullptr);
  if (pcie || std::strcmp(name, "pcie-tool") == 0) return vidrig_tool::pcie_tool;
  return vidrig_tool::video;
}

void vidrig_extend_function(int argc, const char* const argv[]) {
  if (argc == 0) {
    std::printf("Fatal error! Number of commad line argument number is 0! \n");
    std::exit(1);
  }
  switch (vidrig_choose_tool(argc, argv)) {
    case vidrig_tool::jpeg_decode:
      std::exit(run_jpeg_decode_test(argc, argv));
    case vidrig_tool::jpeg_encode:
      std::exit(run_jpeg_encode_test(argc, argv));
    case vidrig_tool::pcie_tool:
      // The PCIe tool, chosen by its flag or its name, only prints this and ends with status 1.
      std::printf("pcie-tool: the PCIe tool function is not implemented.\n");
      std::exit(1);
    case vidrig_tool::video:
      break;
  }
}
