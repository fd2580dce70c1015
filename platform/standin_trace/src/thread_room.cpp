#include "standin_trace/thread_room.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace standin {
namespace {

std::mutex g_open_mu;  // one open at a time
std::mutex g_stuck_mu;
std::set<std::string>* g_stuck = nullptr;  // codecs whose open was left behind (under g_stuck_mu)
std::atomic<long long> g_bound_ms{20000};

bool stuck(const char* codec) {
  std::lock_guard<std::mutex> lk(g_stuck_mu);
  return g_stuck && g_stuck->count(codec);
}

void mark_stuck(const char* codec) noexcept {
  try {
    std::lock_guard<std::mutex> lk(g_stuck_mu);
    if (!g_stuck) g_stuck = new std::set<std::string>;
    g_stuck->insert(codec);
  } catch (...) {
    // No memory to remember it: the next open of this codec may wait on the
    // one left behind.
  }
}

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
};

void* wait_at_gate(void* p) {
  auto* g = static_cast<Gate*>(p);
  std::unique_lock<std::mutex> lk(g->mu);
  g->cv.wait(lk, [g] { return g->go; });
  return nullptr;
}

// The open, shared by the caller and the thread that runs it.
struct Job {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::function<int()> open;
};

}  // namespace

bool threads_can_start(int threads) {
  if (threads <= 0) return true;
  Gate gate;
  std::vector<pthread_t> started;
  try {
    started.reserve(static_cast<size_t>(threads));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, wait_at_gate, &gate) != 0) break;
    started.push_back(t);
  }
  {
    std::lock_guard<std::mutex> lk(gate.mu);
    gate.go = true;
  }
  gate.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  return started.size() == static_cast<size_t>(threads);
}

void set_open_bound_for_testing(std::chrono::milliseconds bound) { g_bound_ms.store(bound.count()); }

OpenOutcome open_threaded(const ThreadedOpen& need, std::function<int()> open, int& rc) {
  rc = 0;
  std::lock_guard<std::mutex> one_at_a_time(g_open_mu);
  if (need.stuck_open_blocks_others && stuck(need.codec)) return OpenOutcome::NoRoom;
  {
    // The codec's memory and its threads' stacks must fit together.
    void* reserved = nullptr;
    if (need.memory) {
      reserved = mmap(nullptr, need.memory, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (reserved == MAP_FAILED) return OpenOutcome::NoRoom;
    }
    const bool room = threads_can_start(need.threads + 1);  // the opener's own thread too
    if (reserved) munmap(reserved, need.memory);
    if (!room) return OpenOutcome::NoRoom;
  }
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>();
    job->open = std::move(open);
    std::thread([job] {
      int r = -1;
      try {
        r = job->open();
      } catch (...) {
      }
      {
        std::lock_guard<std::mutex> lk(job->mu);
        job->rc = r;
        job->done = true;
      }
      job->cv.notify_all();
    }).detach();
  } catch (...) {
    return OpenOutcome::NoRoom;  // no memory for the job, or its thread did not start
  }
  std::unique_lock<std::mutex> lk(job->mu);
  if (!job->cv.wait_for(lk, std::chrono::milliseconds(g_bound_ms.load()), [&] { return job->done; })) {
    if (need.stuck_open_blocks_others) mark_stuck(need.codec);
    return OpenOutcome::LeftBehind;
  }
  rc = job->rc;
  return OpenOutcome::Ran;
}

}  // namespace standin
