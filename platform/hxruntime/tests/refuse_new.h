// Running out of memory on purpose, inside a test program: while a RefuseNew
// is alive, every operator new of at least `min_bytes` bytes, on any thread
// of the process (the stand-in libraries' included), throws std::bad_alloc,
// as it does when the address space is exhausted. malloc and mmap are left
// alone. Link refuse_new.cpp into the test program, which then owns the
// process's operator new and delete.
#pragma once

#include <cstddef>

namespace hxtest {

class RefuseNew {
 public:
  explicit RefuseNew(size_t min_bytes = 0);
  ~RefuseNew();
  RefuseNew(const RefuseNew&) = delete;
  RefuseNew& operator=(const RefuseNew&) = delete;
};

}  // namespace hxtest
