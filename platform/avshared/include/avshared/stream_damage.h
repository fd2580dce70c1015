// StreamDamage: the damage a stream's own syntax shows, put on a decoder's
// pictures.
//
// A decoder reads each packet it is about to decode with the stream's
// OwedPictures, then hands it here before sending it:
// - a picture whose reference is missing (an H.264 frame_num gap the SPS does
//   not allow) marks the next picture out damaged; the first one after the
//   gap logs an error on the decoder's context saying so;
// - picture hashes the decoder does not check (HEVC CRC and checksum ones:
//   FFmpeg checks MD5 hashes only, opened with AV_EF_CRCCHECK) are said once,
//   as a warning on the context.
#ifndef AVSHARED_STREAM_DAMAGE_H
#define AVSHARED_STREAM_DAMAGE_H

#include "avshared/owed_pictures.h"
#include "avshared/picture_errors.h"

namespace avshared {

class AVSHARED_API StreamDamage {
 public:
  // `avctx`: the decoder's AVCodecContext, watched by `logged`.
  void packet(void* avctx, const OwedPictures& rule, PictureErrors& logged) noexcept;
  // A new stream: its hashes are said again.
  void reset() noexcept { hashes_said_ = 0; }

 private:
  unsigned hashes_said_ = 0;  // PictureHash bits
};

}  // namespace avshared

#endif  // AVSHARED_STREAM_DAMAGE_H
