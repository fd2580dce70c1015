// Runs a program as a child process in a given directory, with extra
// environment, and gives back its exit status and both output streams
// (the test kit's runner, testkit/process.h).
#pragma once

#include <string>
#include <vector>

#include "testkit/temp_dir.h"

struct ProgramResult {
  bool exited = false;  // false: ended by a signal (then signal is set)
  int status = -1;      // exit status when exited
  int signal = 0;
  std::string out;
  std::string err;
};

// argv[0] is the path to run (it is also the name the program sees).
ProgramResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                          const std::vector<std::string>& env = {}, int timeout_seconds = 60);

// A fresh directory under TMPDIR, removed with everything in it on destruction.
using testkit::TempDir;
