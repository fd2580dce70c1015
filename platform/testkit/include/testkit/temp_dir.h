// A fresh directory for one test, removed with everything in it on destruction.
#pragma once

#include <string>

namespace testkit {

class TempDir {
 public:
  // Under TMPDIR (or /tmp), named `prefix` and a unique tail.
  explicit TempDir(const std::string& prefix = "suite-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testkit
