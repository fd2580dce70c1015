// vidrig holds three tools: the JPEG decode and encode testbenches, chosen by
// "--hxjpeg-decode" / "--hxjpeg-encode" or by the program's name, and the
// video engine test tool, the default.
#pragma once

enum class vidrig_tool { video, jpeg_decode, jpeg_encode, pcie_tool };

// The tool the command line and the program's name choose.
vidrig_tool vidrig_choose_tool(int argc, const char* const argv[]);

// Runs a JPEG tool and ends the process with its status, or returns to main
// (argv untouched) when the video tool is meant. argc 0 ends the process.
void vidrig_extend_function(int argc, const char* const argv[]);
