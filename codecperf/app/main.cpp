// codecmill: decodes one input many times and re-encodes every channel,
// reporting the rates of every stage.
#include "codecperf/codecmill.h"

int main(int argc, char** argv) { return CodecmillMain(argc, argv); }

// Read only by sanitizer builds: faults inside the outside codec libraries,
// not the program's. libx265 never frees a few of its parameter strings, nor
// libx264 its own when it refuses to open (a bit rate or picture size it
// cannot take), and libx265 hands its frame data to its own worker threads
// through atomics that ThreadSanitizer does not see.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libx264.so\n"; }
extern "C" const char* __tsan_default_suppressions() { return "race:libx265.so\n"; }
