// hx_video_testing.h - in-process control of the video and JPEG engines for
// tests (libhxvideo). Faults go through HX_FAULTS / hx::testing::set_faults with
// the call names of hx_video.h and hx_jpeg.h ("hxVpudPutFrame:3"), one name
// per control code ("hxVpudCtrl.14:1" fails the first hxSetDecAll), and
// "hxVpuAlloc:<n>" for the engine's own buffer allocations. Every call is also
// recorded in the runtime's trace (hx::testing::trace_records: op is the call's
// name, status its result), which serves as the call journal.
#ifndef HX_VIDEO_TESTING_H
#define HX_VIDEO_TESTING_H

#include <cstdint>

#include "hx/hx_runtime.h"

namespace hx::testing::video {

// What the engines hold right now. After every instance is closed and every
// frame returned, all are 0.
struct Outstanding {
  int64_t instances = 0;       // open decoder, encoder and JPEG instances
  int64_t threads = 0;         // engine worker threads alive
  int64_t frames = 0;          // frames handed out by GetFrame and not yet returned
  int64_t caller_buffers = 0;  // caller buffers the decoders hold
  int64_t engine_buffers = 0;  // buffers the engines allocated themselves
  int64_t queued_tasks = 0;    // JPEG tasks queued and not yet run
};
HX_API Outstanding outstanding();

// Encoders take at most `fps` pictures per second each (0: no limit).
HX_API void set_encoder_throttle(double fps);
// Every picture a decoder or encoder produces is delayed by `micros`.
HX_API void set_latency(uint32_t micros);
// The `nth` picture the decoders make from now on (1: the next one, counted
// over every decoder instance) comes out as one the codec marks damaged: it
// is delivered and reported through the decode-error action. 0: none.
HX_API void damage_picture(uint64_t nth);
// An error is logged on the decoder's codec context, as FFmpeg logs one for
// a picture it conceals and returns unmarked, before the `nth` picture the
// decoders make from now on, or after the last one (each decoder's end of
// input counts as one more place, after its last picture). 0: none.
HX_API void log_codec_error(uint64_t nth);
// Back to no throttle, no added latency, no picture marked damaged and no
// error logged.
HX_API void reset_hooks();

}  // namespace hx::testing::video

#endif  // HX_VIDEO_TESTING_H
