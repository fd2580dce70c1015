// Runs a program as a child process in a given directory, with extra
// environment, and gives back its exit status and both output streams.
#pragma once

#include <string>
#include <vector>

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
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
