// Opening an encoder that starts threads of its own (libx265, SVT-AV1) so
// that a thread it cannot start never leaves the caller waiting for ever.
// libx265 waits for ever in its open for a thread that never started;
// SVT-AV1 fails its open, and its clean-up then waits for ever for an end of
// stream. One copy per process: both FFmpeg-facing layers open through here.
//
// - One such open at a time in the process: the room checked for one open is
//   not taken by another open before it has started its threads. SVT-AV1's
//   closes take their turn with them (free_encoder_context): its open beside
//   the close of another of its encoders reads the codec's global state
//   torn down and crashes.
// - Room first: the threads the codec starts (and the opener's own) are
//   started, all at once, and ended again, beside a reservation of the
//   address space the open takes besides their stacks. The C library keeps
//   the stacks of ended threads for the next threads (up to its cache's
//   size), so the codec's threads find them.
// - The open runs on a thread of its own, and is waited for as long as that
//   thread works: an open that takes long on a large picture or a busy
//   machine uses the processor all along (SVT-AV1 does its open's work on
//   the opener's thread). When the open's thread has used no processor time
//   for the bound (10 s), it waits for something that will not come (a thread
//   of the codec failed all the same): it is left behind with all it holds,
//   the caller never touches that codec context again (nor frees it), and
//   answers out of memory. The open's own thread is what is watched, not the
//   process: other work of the process (encoders running beside it) would
//   keep a stuck open waited for.
#ifndef AVSHARED_THREADED_OPEN_H
#define AVSHARED_THREADED_OPEN_H

#include <chrono>
#include <cstddef>
#include <functional>

#ifndef AVSHARED_API
#define AVSHARED_API __attribute__((visibility("default")))
#endif

struct AVCodec;
struct AVCodecContext;
struct AVDictionary;

namespace avshared {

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
  LeftBehind,  // it waited without working for the bound and will never be touched again
};

// What opening FFmpeg's encoder `codec` for pictures of `width` x `height`
// takes, by its row of the codec table (codec_facts.h), with `params` the
// codec's own parameters it is opened with (x265-params, svtav1-params; null:
// none). False for an encoder that starts no thread of its own.
AVSHARED_API bool threaded_open_cost(const char* codec, int width, int height, const char* params, ThreadedOpen& need);

// Runs `open` as above. `open` is kept (with all it captured) by the thread
// that runs it until it returns, which after LeftBehind may be never: it must
// capture only what the caller then leaves alone.
AVSHARED_API OpenOutcome open_threaded(const ThreadedOpen& need, std::function<int()> open, int& rc);

// avcodec_open2 for an encoder, guarded: an allocation of the codec that
// throws (libx265's) is AVERROR(ENOMEM), and so is a codec's own failed open
// (AVERROR_EXTERNAL, AVERROR_INVALIDDATA) that a failed allocation caused. An
// encoder that starts threads of its own (the codec table) opens through
// open_threaded (its parameters read from `*options`, else from the context's
// own options); `*options` goes with the open and is given back
// unless the open was left behind (then it stays null). `rc` is the open's
// result when it Ran.
AVSHARED_API OpenOutcome open_encoder(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options, int& rc);

// avcodec_free_context for an encoder's context: for a codec whose closes
// share its global state with its opens (the codec table's
// closes_one_at_a_time_with_opens: SVT-AV1), one at a time with the opens
// of open_threaded. Any other context is freed as it is.
AVSHARED_API void free_encoder_context(AVCodecContext** ctx);

// The bound of an open's thread without processor time (10 s unless a test
// sets it).
AVSHARED_API void set_open_bound_for_testing(std::chrono::milliseconds bound);

// Called on the open's thread as each open of open_threaded begins and ends
// (a test's view of the opens in the process; null: none).
using OpenWatch = void (*)(const char* codec, bool begins);
AVSHARED_API void set_open_watch_for_testing(OpenWatch watch);

// True when `threads` threads can be started now, all at once (and are ended
// again before this returns).
AVSHARED_API bool threads_can_start(int threads);

}  // namespace avshared

#endif  // AVSHARED_THREADED_OPEN_H
