// What each outside encoder the two FFmpeg-facing layers open needs of them,
// in one table (codec_facts.cpp): how its open is made (threads it starts,
// their cost), what a failed call leaves, its own parameter list and how the
// platform's options reach it. Both layers read the table; neither compares
// a codec's name. And the one rule for every codec, decoders included: a
// codec whose call failed for memory is not called again.
#ifndef AVSHARED_CODEC_FACTS_H
#define AVSHARED_CODEC_FACTS_H

#include <cstddef>

#ifndef AVSHARED_API
#define AVSHARED_API __attribute__((visibility("default")))
#endif

struct AVCodec;

namespace avshared {

// A count of threads the codec reads from its own parameters: the processors'
// count when the key is absent ("none" is 0), at least `least`.
struct ThreadParam {
  const char* key = nullptr;
  int least = 0;
};

// One of x264's preset names and the encoder's number for it.
struct NumberedPreset {
  const char* name;
  int number;
};

struct EncoderFacts {
  const char* name = "";  // FFmpeg's name of the encoder
  // The option that carries its own parameter list ("a=1:b=2"), or null.
  const char* params_key = nullptr;
  // The smallest width and height its open takes for the 4:2:0 pictures
  // both layers give it, each even too (0: not known); a size it refuses
  // fails the open as an error of its own, which says nothing of the size.
  int min_side = 0;
  // The parameters both layers open it with (its log kept to errors, its
  // threads), first in that list (null: none).
  const char* own_params = nullptr;

  // Its open starts threads of its own (see threaded_open.h): `open_threads`,
  // plus those its parameters name under `thread_params`.
  int open_threads = 0;
  ThreadParam thread_params[2] = {};
  // The address space its open takes besides their stacks.
  size_t open_memory = 0;
  size_t open_memory_per_pixel = 0;
  // An open left behind keeps a lock later opens of the codec wait on.
  bool stuck_open_blocks_others = false;
  // It opens without a parameter whose copy could not be had, and only warns.
  bool opens_without_a_failed_param = false;
  // Its close and the open of another of its encoders share the codec's
  // global state (an open beside a close may read it torn down): its closes
  // wait their turn with the opens (threaded_open.h, free_encoder_context).
  bool closes_one_at_a_time_with_opens = false;

  // Its encode fails as AVERROR_EXTERNAL only when its own allocation failed
  // (the pictures are checked before they reach it).
  bool external_failure_is_memory = false;
  // After such a failure inside an encode it keeps a frame it never finishes:
  // its next call and its close wait for ever, so it is left as it is, never
  // called again nor closed.
  bool left_alone_after_failure = false;
  // Its clean-up waits for ever unless it has seen a picture and the end of
  // its input.
  bool close_needs_a_picture = false;
  // A variable of the environment that keeps its log to errors only, and its
  // value (null: none).
  const char* quiet_env = nullptr;
  const char* quiet_env_value = nullptr;

  // How the platform's options reach it.
  // Its presets are numbers: x264's names ("ultrafast" ... "placebo") as its
  // own, ended by a null name (null: it takes x264's names as they are).
  const NumberedPreset* numbered_presets = nullptr;
  int crf_min = 0, crf_max = 51;  // the range of its constant quality
  // The key of its lookahead: an option of its own, or one of its parameter
  // list (null: it takes none).
  const char* lookahead_key = nullptr;
  bool lookahead_in_params = false;
  // Its parameters for a constant and a variable bit rate (null: the bit
  // rate alone says it).
  const char* cbr_params = nullptr;
  const char* vbr_params = nullptr;
  bool numbered_profiles = false;  // profiles are numbers (FFmpeg's)
};

// The row of FFmpeg's encoder `name` (null: none, an encoder that needs
// nothing of the above, FFmpeg's own JPEG encoder among them).
AVSHARED_API const EncoderFacts* encoder_facts(const char* name) noexcept;
AVSHARED_API const EncoderFacts* encoder_facts(const AVCodec* codec) noexcept;

// The encoder's number for x264's preset `name`: false when it takes names
// (`numbered_presets` null) or has no number for that one.
AVSHARED_API bool preset_number(const EncoderFacts& facts, const char* name, int* number) noexcept;

// What a codec's call (open aside) that answered `rc` leaves.
enum class AfterCall {
  kCallAgain,       // it succeeded, or failed for the data: called again
  kNotCalledAgain,  // it failed for memory: not called again; each later
                    // picture answers out of memory, and it is closed
  kLeftAlone,       // not called again, nor closed (left_alone_after_failure)
};
// A call failed for memory when it answered AVERROR(ENOMEM), or
// AVERROR_EXTERNAL for an encoder whose table says so.
AVSHARED_API AfterCall after_call(const AVCodec* codec, int rc) noexcept;

}  // namespace avshared

#endif  // AVSHARED_CODEC_FACTS_H
