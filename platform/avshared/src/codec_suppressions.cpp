// What the sanitizers are told to leave alone in a program that runs the
// outside codec libraries: their faults, not the suite's. An object of its
// own (avshared_codec_suppressions), linked into the executables that run
// them, programs and test programs alike: the sanitizers look these up in the
// executable. A build without sanitizers never calls them.
extern "C" {
// LeakSanitizer: libx265 never frees a few of its parameter strings, nor
// libx264 its parameter block (and the strings it copied into it) when its own
// open refuses the settings (a bit rate or a picture size it cannot take).
const char* __lsan_default_suppressions() { return "leak:libx265\nleak:libx264\n"; }
// ThreadSanitizer: libx265 hands its frame data to its own worker threads
// through synchronisation ThreadSanitizer does not see (its own atomics).
const char* __tsan_default_suppressions() { return "race:libx265\n"; }
}
