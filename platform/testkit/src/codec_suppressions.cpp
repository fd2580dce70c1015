// What the sanitizers are told to leave alone in a test program that runs
// the outside codec libraries: their faults, not the suite's. An object of
// its own (testkit_codec_suppressions), linked by those programs.
extern "C" {
// LeakSanitizer: libx265 never frees a few of its parameter strings.
const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
// ThreadSanitizer: libx265 hands its frame data to its own worker threads
// through synchronisation ThreadSanitizer does not see (its own atomics).
const char* __tsan_default_suppressions() { return "race:libx265.so\n"; }
}
