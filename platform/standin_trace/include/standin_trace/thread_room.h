// Opening a codec that starts threads of its own (libx265, SVT-AV1) so that a
// thread it cannot start never leaves the caller waiting for ever. libx265
// waits for ever in its open for a thread that never started; SVT-AV1 fails
// its open, and its clean-up then waits for ever for an end of stream.
//
// - One such open at a time (per library that links this): the room checked
//   for one open is not taken by another open before it has started its
//   threads.
// - Room first: the threads the codec starts (and the opener's own) are
//   started, all at once, and ended again, beside a reservation of the
//   address space the open takes besides their stacks. The C library keeps
//   the stacks of ended threads for the next threads (up to its cache's
//   size), so the codec's threads find them.
// - The open runs on a thread of its own. When it has not returned within
//   the bound (a thread started by the codec failed all the same), it is left
//   behind with all it holds: the caller must never touch that codec context
//   again (nor free it), and answers out of memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace standin {

struct ThreadedOpen {
  const char* codec = "";  // its name
  int threads = 0;         // threads the codec starts in its open
  size_t memory = 0;       // address space its open takes besides their stacks
  // An open of this codec left behind keeps a lock later opens of the same
  // codec wait on (libx265's): those are refused at once.
  bool stuck_open_blocks_others = false;
};

enum class OpenOutcome {
  Ran,         // the open returned; its result is in `rc`
  NoRoom,      // not tried: the threads or the memory are not there now
  LeftBehind,  // it has not returned within the bound and never will be touched again
};

// Runs `open` as above. `open` is kept (with all it captured) by the thread
// that runs it until it returns, which after LeftBehind may be never: it must
// capture only what the caller then leaves alone.
OpenOutcome open_threaded(const ThreadedOpen& need, std::function<int()> open, int& rc);

// The bound of an open (20 s unless a test sets it).
void set_open_bound_for_testing(std::chrono::milliseconds bound);

// True when `threads` threads can be started now, all at once (and are ended
// again before this returns).
bool threads_can_start(int threads);

}  // namespace standin
