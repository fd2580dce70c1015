// OwedPictures: which pictures a stream owes its decoder's output.
//
// A packet handed to a decoder owes a picture unless a decoder would never
// give one for it by design:
// - the container marks it decoded for reference only (an MP4 edit list that
//   starts after a key picture: AV_PKT_FLAG_DISCARD, given as `discard`);
// - it holds no picture: parameter sets, SEI, end of sequence or stream;
// - HEVC: it is a RASL picture of a CRA that begins the stream or follows an
//   end of sequence, or of a BLA (its references lie before the stream);
//   or a picture of a reserved type;
// - AV1: a temporal unit that shows no frame (a hidden frame, shown later).
// Data that cannot be parsed owes a picture. A packet owes at most one
// picture (one access unit or temporal unit).
//
// H.264 and HEVC packets are read as NAL units with a length before each, of
// the size the stream's configuration record (avcC or hvcC extradata) gives,
// when their lengths cover the packet; else as Annex B byte streams when they
// begin with a start code (packets turned into Annex B keep the record).
#ifndef AVSHARED_OWED_PICTURES_H
#define AVSHARED_OWED_PICTURES_H

#include <cstddef>
#include <cstdint>

#include "avshared/logwatch.h"

namespace avshared {

enum class StreamCodec { kOther, kH264, kHevc, kAv1 };

class AVSHARED_API OwedPictures {
 public:
  OwedPictures() noexcept = default;  // every packet owes a picture
  // `extradata` may be null: NAL units are then read as Annex B, or with
  // 4-byte lengths.
  OwedPictures(StreamCodec codec, const uint8_t* extradata, size_t extradata_size) noexcept;

  // The pictures the packet owes: 0 or 1. Reads the packet in order, so the
  // packets of one stream go through one OwedPictures.
  int owed(const uint8_t* data, size_t size, bool discard = false) noexcept;
  // The decoder starts again (its state dropped): as at the stream's start.
  void restart() noexcept;

  StreamCodec codec() const noexcept { return codec_; }

 private:
  int owed_h264(const uint8_t* data, size_t size) noexcept;
  int owed_hevc(const uint8_t* data, size_t size) noexcept;

  StreamCodec codec_ = StreamCodec::kOther;
  int length_size_ = 4;  // of the NAL units' lengths, when they have them
  bool record_ = false;  // a configuration record says the units have lengths
  // HEVC: the next IRAP picture begins a coded video sequence (the stream's
  // start, or after an end of sequence or stream), and whether the RASL
  // pictures of the latest IRAP picture are skipped.
  bool sequence_start_ = true;
  bool skip_rasl_ = true;
};

// Whether an AV1 temporal unit (OBUs with their sizes, as the containers hold
// them) shows a picture: a frame header of it shows a frame or an existing
// one, or its sequence is a still picture. Data that cannot be parsed counts
// as showing one.
AVSHARED_API bool av1_unit_shows_picture(const uint8_t* data, size_t size) noexcept;

}  // namespace avshared

#endif  // AVSHARED_OWED_PICTURES_H
