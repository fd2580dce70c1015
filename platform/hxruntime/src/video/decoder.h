// The video decoder instance (decoder.cpp).
#pragma once

#include "avshared/owed_pictures.h"
#include "avshared/picture_errors.h"
#include "avshared/stream_damage.h"
#include "buffer_supply.hpp"
#include "codec_base.h"

extern "C" {
struct SwsContext;
}

namespace hxvid {

class Decoder : public Codec, private BufferSupply::Owner {
 public:
  explicit Decoder(int dev) : Codec(Kind::Decoder, dev), supply_(mu_, cv_, *this, dev) {}
  ~Decoder() override;

  hxError_t configure(const hxVPUDecParameterType* p);  // hxSetDecAll
  hxError_t set_padding(const void* value);             // hxSetPaddingWidth
  hxError_t put(const hxVpuFrameInfo* f);               // a packet
  hxError_t hand_buffer(const hxVpuUserData* u);        // an output buffer
  hxError_t get_frame(hxVpuFrameInfo* out) override;
  hxError_t free_frame(const hxVpuFrameInfo* f) override;

 private:
  enum class Av1Mode { Unknown, Ivf, Packets };

  int process(Input& in) override;
  int flush() override;
  void drop_codec_state() override;
  void recycle(Output& o) override;

  int feed_av1(const unsigned char* data, size_t len);
  int decode_packet(const unsigned char* data, size_t len);
  // A packet the parser gave back (none when `out_len` is 0): counted, then decoded.
  int decode_parsed(const uint8_t* out, int out_len);
  int drain();
  // Notes a failed call of the codec; true once one failed for memory.
  bool call_failed(int rc);
  int on_frame(const AVFrame* f);
  void stream_info(const AVFrame* f);
  bool stopping();
  // BufferSupply::Owner.
  bool buffers_unwanted() override { return closing_ || stop_asked_; }
  void ask_for_buffer(uint32_t bytes) override { post_event(hxVpuTaskPendingForBuffer, bytes); }

  // Worker only.
  AvOwner<AVCodecContext> ctx_;
  // The errors FFmpeg logs on ctx_ while it decodes: the only sign of a
  // picture its H.264 decoder concealed and returned unmarked. Ends before
  // ctx_ goes.
  avshared::PictureErrors logged_;
  // The pictures the packets decoded owe (H.264, HEVC, AV1), those the codec
  // gave, and those whose loss a failure already reported: the ones missing
  // at the end of the input are reported then.
  avshared::OwedPictures owed_;
  // The damage the stream's syntax shows (a missing reference), and the
  // picture hashes the codec does not check, on its pictures and its log.
  avshared::StreamDamage damage_;
  uint64_t owed_count_ = 0, given_ = 0, said_ = 0;
  // Bytes the parser took and gave back as packets: the parser drops what it
  // holds when it cannot grow its buffer, and says so to no context.
  uint64_t parsed_in_ = 0, parsed_out_ = 0;
  AvOwner<AVCodecParserContext> parser_;
  // The parser's own context: what it logs (an access unit without a
  // picture) is not the decoder's.
  AvOwner<AVCodecContext> parse_ctx_;
  AvOwner<AVPacket> pkt_;
  AvOwner<AVFrame> frame_;
  SwsContext* sws_ = nullptr;
  int codec_ = hxVpuH264;
  bool codec_failed_ = false;  // a call failed for memory: the codec is not called again
  Av1Mode av1_mode_ = Av1Mode::Unknown;
  std::vector<unsigned char> ivf_;
  int last_w_ = 0, last_h_ = 0;

  // Under mu_.
  int type_ = hxEncYuv420SemiPlanar;
  uint32_t align_ = 1;
  uint32_t pic_limit_ = 0;
  uint32_t delivered_ = 0;
  // The output buffers: the caller's handed over and the engine's own.
  BufferSupply supply_;
};

}  // namespace hxvid
