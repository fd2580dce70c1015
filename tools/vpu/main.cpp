// vidrig: video engine and JPEG testbench.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "video_entry.h"
#include "vidrig_dispatch.h"

int main(int argc, char* argv[]) {
  try {
    vidrig_video_defaults();
    vidrig_extend_function(argc, argv);  // a JPEG tool ends the process here
    return vidrig_video_main(argc, argv);
  } catch (const std::bad_alloc& e) {
    // Memory ran out where no tool catches it (the command line, the test
    // framework): said, and the process ends at once, with whatever threads
    // still run.
    std::printf("vidrig: out of memory (%s)\n", e.what());
    std::fflush(stdout);
    std::_Exit(1);
  }
}
