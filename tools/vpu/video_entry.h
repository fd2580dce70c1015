// Entry of vidrig's video engine test tool (the default tool): main sets its
// defaults before the JPEG tools are dispatched, then hands it the command
// line when no JPEG tool was chosen.
#pragma once

void vidrig_video_defaults();
int vidrig_video_main(int argc, char* argv[]);

// The body of the tool's test case: starts the run the options chose and
// returns the number of channels that failed (or 1 when a copy or allocation
// run failed).
int vidrig_video_test_body();
