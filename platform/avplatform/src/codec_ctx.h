// What the layer keeps per codec context, shared by the codecs' files
// (codecs.cpp: names, contexts, encoders; decoder.cpp: decoders).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "avshared/owed_pictures.h"
#include "avshared/packet_check.h"
#include "avshared/picture_errors.h"
#include "avshared/stream_damage.h"
#include "internal.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace avp {

enum class Output { kUnset, kDevice, kHost, kFailed };

using GetFormat = AVPixelFormat (*)(AVCodecContext*, const AVPixelFormat*);

// What the layer keeps per codec context.
struct Ctx {
  const AvpCodec* codec = nullptr;
  AVDictionary* platform_opts = nullptr;  // as given
  AVDictionary* mapped_opts = nullptr;    // as handed to the software codec
  long sends = 0;
  long receives = 0;              // of a platform decoder's pictures (AVP_FAULTS receive:<n>)
  AVBufferRef* device = nullptr;  // the platform device context, taken off the FFmpeg context
  AVBufferRef* frames = nullptr;  // decoder: frames context of its device frames; encoder: of its input
  int card = -1;
  // decoder
  GetFormat user_get_format = nullptr;
  Output output = Output::kUnset;
  AVPixelFormat host_fmt = AV_PIX_FMT_NONE;
  AVFrame* decoded = nullptr;
  bool waiting = false;  // `decoded` holds a picture that waits for a free surface
  // The errors FFmpeg logs on the decoder's context while it decodes: the
  // only sign of a picture its H.264 decoder concealed and returned unmarked.
  avshared::PictureErrors logged;
  // The stream's packets read in order, for the damage its syntax shows (a
  // missing reference) and the picture hashes the decoder does not check.
  avshared::OwedPictures stream;
  avshared::StreamDamage damage;
  int surfaces = 0;  // device surfaces of the decoder
  std::shared_ptr<std::atomic<int>> surfaces_out = std::make_shared<std::atomic<int>>(0);
  // encoder
  // Its open never returned (a thread the software encoder started failed),
  // or libx265 failed inside an encode (its own allocation): the FFmpeg
  // context is never touched again (libx265's next call and its close wait
  // for ever for a frame it never finishes).
  bool left_behind = false;
  // A call of the codec (encoder or decoder) failed for memory: it is not
  // called again (every later call answers AVERROR(ENOMEM)), and it is
  // closed without draining.
  bool failed = false;
  int64_t next_pts = 0;
  bool ended = false;  // the end of the input was sent
  Packer packer;
  // Its packets read whole (SVT-AV1 writes a frame without its tile data,
  // and says nothing, when its own allocation failed on one of its threads).
  avshared::PacketCheck check;

  ~Ctx() {
    av_dict_free(&platform_opts);
    av_dict_free(&mapped_opts);
    av_buffer_unref(&device);
    av_buffer_unref(&frames);
    av_frame_free(&decoded);
  }
};

// The table of records, by FFmpeg context.
Ctx* find_ctx(const AVCodecContext* c);
// The layer's record of a context, out of the table (empty when it has none).
std::unique_ptr<Ctx> take_ctx(const AVCodecContext* c);
Ctx* register_ctx(const AVCodecContext* c, const AvpCodec* codec);

bool contains(const AVPixelFormat* list, AVPixelFormat f);
bool is_hw_format(AVPixelFormat f);
// The integer value of a dictionary entry, or `dflt` (none, or not a number).
int64_t int_of(const AVDictionaryEntry* e, int64_t dflt);

// After a call of the codec that answered `ret`: one that failed for memory
// is not called again; libx265 is not closed either (avshared::after_call).
void after_call(const AVCodecContext* avctx, Ctx* c, int ret);

// ---- decoders (decoder.cpp) ----
int open_decoder(AVCodecContext* avctx, Ctx* c, AVDictionary** options);

}  // namespace avp
