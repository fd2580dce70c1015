// vidrig: video engine and JPEG testbench.
#include "video_entry.h"
#include "vidrig_dispatch.h"

int main(int argc, char* argv[]) {
  vidrig_video_defaults();
  vidrig_extend_function(argc, argv);  // a JPEG tool ends the process here
  return vidrig_video_main(argc, argv);
}
