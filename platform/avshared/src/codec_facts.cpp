// The table of the outside encoders and the rule of a failed call.
#include "avshared/codec_facts.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

namespace avshared {
namespace {

// SVT-AV1's presets (0 slowest to 13 fastest) for x264's names: the five the
// video engine offers (faster to slower) two apart, medium at 8.
constexpr NumberedPreset kSvtPresets[] = {
    {"ultrafast", 13}, {"superfast", 13}, {"veryfast", 13}, {"faster", 12}, {"fast", 10}, {"medium", 8},
    {"slow", 6},       {"slower", 4},     {"veryslow", 2},  {"placebo", 0}, {nullptr, 0},
};

// Fields in the order of EncoderFacts.
constexpr EncoderFacts kTable[] = {
    {
        .name = "libx264",
        .min_side = 2,
        .external_failure_is_memory = true,
        .lookahead_key = "rc-lookahead",
    },
    // The threads of its pool and its frame threads, each the processors'
    // count unless its parameters say (both layers: no pool, one frame
    // thread: one thread, and no B-frames); its open takes about 16 MiB and
    // 64 bytes a pixel.
    {
        .name = "libx265",
        .params_key = "x265-params",
        .min_side = 16,
        .own_params = "log-level=error:pools=none:frame-threads=1:bframes=0",
        .thread_params = {{"pools", 0}, {"frame-threads", 1}},
        .open_memory = size_t(16) << 20,
        .open_memory_per_pixel = 64,
        .stuck_open_blocks_others = true,  // its opens wait on one that never returns
        .opens_without_a_failed_param = true,
        .external_failure_is_memory = true,
        .left_alone_after_failure = true,
        .lookahead_key = "rc-lookahead",
        .lookahead_in_params = true,
    },
    // 16 threads on one logical processor ("lp=1"); its open takes about 30
    // MiB and 210 bytes a pixel (the table says 32 MiB and 256).
    {
        .name = "libsvtav1",
        .params_key = "svtav1-params",
        .min_side = 64,
        .own_params = "lp=1",
        .open_threads = 16,
        .open_memory = size_t(32) << 20,
        .open_memory_per_pixel = 256,
        .closes_one_at_a_time_with_opens = true,
        .external_failure_is_memory = true,
        .close_needs_a_picture = true,
        .quiet_env = "SVT_LOG",
        .quiet_env_value = "1",
        .numbered_presets = kSvtPresets,
        .crf_min = 1,
        .crf_max = 63,
        .lookahead_key = "lookahead",
        .lookahead_in_params = true,
        .cbr_params = "rc=2",
        .vbr_params = "rc=1",
        .numbered_profiles = true,
    },
};

}  // namespace

const EncoderFacts* encoder_facts(const char* name) noexcept {
  if (!name) return nullptr;
  for (const EncoderFacts& f : kTable)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

const EncoderFacts* encoder_facts(const AVCodec* codec) noexcept {
  return codec && av_codec_is_encoder(codec) ? encoder_facts(codec->name) : nullptr;
}

bool preset_number(const EncoderFacts& facts, const char* name, int* number) noexcept {
  if (!name) return false;
  for (const NumberedPreset* p = facts.numbered_presets; p && p->name; ++p)
    if (std::strcmp(p->name, name) == 0) {
      *number = p->number;
      return true;
    }
  return false;
}

AfterCall after_call(const AVCodec* codec, int rc) noexcept {
  if (rc == AVERROR(ENOMEM)) return AfterCall::kNotCalledAgain;
  if (rc != AVERROR_EXTERNAL) return AfterCall::kCallAgain;
  const EncoderFacts* f = encoder_facts(codec);
  if (!f || !f->external_failure_is_memory) return AfterCall::kCallAgain;
  return f->left_alone_after_failure ? AfterCall::kLeftAlone : AfterCall::kNotCalledAgain;
}

}  // namespace avshared
