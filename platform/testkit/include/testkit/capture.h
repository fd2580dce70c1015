// What this process writes to its standard output or standard error (every
// thread and library of it, through stdio, iostreams or the descriptor), from
// the start of a capture to its end: for the messages a function prints.
// Streams are flushed at both ends. One capture per stream at a time; every
// start is ended before the test ends.
#pragma once

#include <string>

namespace testkit {

void capture_stdout();
// Ends the capture of standard output: everything written since it started.
std::string captured_stdout();

void capture_stderr();
// Ends the capture of standard error: everything written since it started.
std::string captured_stderr();

}  // namespace testkit
