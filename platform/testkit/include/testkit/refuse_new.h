// Running out of memory on purpose, inside a test program: while a RefuseNew
// is alive, every operator new of at least `min_bytes` bytes, on any thread
// of the process (the stand-in libraries' included) or only on the thread
// that made it (Threads::ThisOneOnly), throws std::bad_alloc,
// as it does when the address space is exhausted. malloc and mmap are left
// alone. The test program links the target hx_refuse_new (src/refuse_new.cpp)
// and then owns the process's operator new and delete.
#pragma once

#include <cstddef>

namespace testkit {

class RefuseNew {
 public:
  enum class Threads {
    All,         // every thread of the process
    ThisOneOnly  // only the thread that made the object (a call made on it)
  };
  explicit RefuseNew(size_t min_bytes = 0, Threads threads = Threads::All);
  ~RefuseNew();
  RefuseNew(const RefuseNew&) = delete;
  RefuseNew& operator=(const RefuseNew&) = delete;

 private:
  Threads threads_;
};

}  // namespace testkit
