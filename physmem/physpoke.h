// physpoke: read, write and dump physical memory one page mapping at a time.
//
// The whole program lives in physpoke::run(). The program's main() hands it
// "/dev/mem", "/dev/urandom", the system page size and standard output; tests
// and the image driver hand it a regular file instead, whose shared mappings
// at page offsets behave like physical memory.
#pragma once

#include <cstdint>

namespace physpoke {

struct Target {
  const char* mem_path;     // memory device, "/dev/mem" in the program
  const char* random_path;  // source of random write values, "/dev/urandom"
  long page_size;           // mapping unit; <= 0 when it could not be taken
  int page_size_error;      // errno of the failed page-size query
  int out_fd;               // where every message and dump goes
};

// Runs one command line (argv[0] is the program name shown by -h) and returns
// the exit status: 0 on success, -1 on any failure.
int run(int argc, char** argv, const Target& target);

}  // namespace physpoke
