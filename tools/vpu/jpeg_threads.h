// Threads of the JPEG tools. A thread that cannot start (the system refuses
// it, or the memory to start it runs out) is said on standard error, never
// thrown; the tool's run then fails once the threads that did start have
// finished.
#pragma once

#include <cstdio>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "jpeg_lines.h"

// Starts fn on `thread`; false, said as "Cannot start <what>: <reason>", when
// it cannot start.
template <typename Fn>
bool start_thread(std::thread& thread, const char* what, Fn&& fn) {
  try {
    thread = std::thread(std::forward<Fn>(fn));
    return true;
  } catch (const std::system_error& e) {
    say_line("Cannot start %s: %s", what, e.what());
  } catch (const std::bad_alloc&) {
    say_line("Cannot start %s: out of memory", what);
  }
  return false;
}

// Worker threads 0 to count - 1, thread k running body(k). The first thread
// that cannot start is said and no later one is tried; join waits for those
// that did start.
class worker_threads {
 public:
  template <typename Body>
  worker_threads(int count, Body body) {
    try {
      threads_.reserve(static_cast<size_t>(count > 0 ? count : 0));
    } catch (const std::bad_alloc&) {
      say_line("Cannot start worker thread 0: out of memory");
      started_ = false;
      return;
    }
    for (int k = 0; k < count; ++k) {
      char what[40];
      std::snprintf(what, sizeof what, "worker thread %d", k);
      std::thread t;
      if (!start_thread(t, what, [body, k] { body(k); })) {
        started_ = false;
        break;
      }
      threads_.push_back(std::move(t));  // room reserved: cannot throw
    }
  }
  worker_threads(const worker_threads&) = delete;
  worker_threads& operator=(const worker_threads&) = delete;
  ~worker_threads() { join(); }

  // Whether every thread started.
  bool started() const { return started_; }
  // Waits for the threads that started; started().
  bool join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    return started_;
  }

 private:
  std::vector<std::thread> threads_;
  bool started_ = true;
};

// Runs the workers and waits for them; false when not all of them could be
// started.
template <typename Body>
bool run_workers(int count, Body body) {
  worker_threads workers(count, std::move(body));
  return workers.join();
}
