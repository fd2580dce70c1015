// What the sanitizers are told to leave alone in codecmill's test programs:
// faults inside the outside codec libraries, not the program's.
extern "C" {
// LeakSanitizer: libx265 never frees a few of its parameter strings.
const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
// ThreadSanitizer: libx265 hands its frame data to its own worker threads
// through synchronisation ThreadSanitizer does not see (its own atomics).
const char* __tsan_default_suppressions() { return "race:libx265.so\n"; }
}
