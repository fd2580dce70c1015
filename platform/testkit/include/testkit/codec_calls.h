// FFmpeg's send and receive calls of a test program, watched. Linked by the
// tests that want it (target testkit_codec_calls): it stands in for
// avcodec_send_frame, avcodec_receive_packet, avcodec_send_packet and
// avcodec_receive_frame in the whole program, the libraries it loads
// included, and hands each call on to FFmpeg. Per codec context it keeps
// whether a call answered a failure for memory, and counts the calls made on
// that context after it: a codec whose call failed for memory is never to be
// called again.
#pragma once

#include <string>

struct AVCodec;

namespace testkit {

// Whether a call of `codec` that answered `rc` failed for memory (the rule
// under test; avshared::after_call for the stand-ins).
using FailedForMemory = bool (*)(const AVCodec* codec, int rc);

struct CodecCalls {
  long calls = 0;            // send and receive calls
  long failed = 0;           // of them, failed for memory
  long after_failure = 0;    // calls made on a context after one of its calls failed so
  std::string called_again;  // the codecs called again after such a failure
};

// Starts the watch afresh (counts at 0, no context known) with `failed`.
void watch_codec_calls(FailedForMemory failed);

// What the watch saw since.
CodecCalls codec_calls();

// From this call on, the nth call of avcodec_receive_packet answers `rc`
// without reaching FFmpeg, once (nth 0: none): a codec whose receive fails
// while it encodes, planted. The watch takes the answer as the codec's.
void fail_receive_packet(long nth, int rc);

}  // namespace testkit
