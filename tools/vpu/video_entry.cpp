// Place of the video engine test tool. Until it is built, vidrig runs only
// its JPEG tools and says so for anything else.
#include "video_entry.h"

#include <cstdio>

void vidrig_video_defaults() {}

int vidrig_video_main(int /*argc*/, char* /*argv*/[]) {
  std::printf("vidrig: the video engine test tool is not built yet; use --hxjpeg-decode or --hxjpeg-encode\n");
  return 1;
}
