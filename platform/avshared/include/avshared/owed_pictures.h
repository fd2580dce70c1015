// OwedPictures: which pictures a stream owes its decoder's output.
//
// A packet handed to a decoder owes a picture unless a decoder would never
// give one for it by design:
// - the container marks it decoded for reference only (an MP4 edit list that
//   starts after a key picture: AV_PKT_FLAG_DISCARD, given as `discard`);
// - it holds no picture: parameter sets, SEI, end of sequence or stream;
// - H.264: the stream begins (or begins again after an end of sequence or of
//   stream) at a recovery point instead of an IDR picture, and the picture
//   comes before that recovery point completes (its SEI's
//   recovery_frame_cnt): decoded to refresh the picture, never shown; or it
//   comes after the completing picture in decoding order but before it in
//   output order;
// - HEVC: it is a RASL picture of a CRA that begins the stream or follows an
//   end of sequence, or of a BLA (its references lie before the stream);
//   or a picture of a reserved type;
// - AV1: a temporal unit that shows no frame (a hidden frame, shown later).
// Data that cannot be parsed owes a picture. A packet owes at most one
// picture (one access unit or temporal unit). A stream that begins neither at
// an IDR picture nor at a recovery point (cut before its key picture) owes
// every picture: those before the key picture are lost.
//
// The same reading tells what a stream says of its own damage:
// - H.264: where the SPS allows no frame_num gaps, a gap says a reference
//   picture is missing; the pictures from there to the next IDR picture, or
//   to the completion of a recovery point that begins after the gap, are
//   damaged (missing_reference());
// - HEVC: the kinds of decoded picture hashes its SEI carries
//   (picture_hashes()).
//
// H.264 and HEVC packets are read as NAL units with a length before each, of
// the size the stream's configuration record (avcC or hvcC extradata) gives,
// when their lengths cover the packet; else as Annex B byte streams when they
// begin with a start code (packets turned into Annex B keep the record). The
// H.264 parameter sets of the record (or of Annex B extradata) are read too.
#ifndef AVSHARED_OWED_PICTURES_H
#define AVSHARED_OWED_PICTURES_H

#include <cstddef>
#include <cstdint>

#include "avshared/logwatch.h"

namespace avshared {

enum class StreamCodec { kOther, kH264, kHevc, kAv1 };

// Kinds of decoded picture hashes (HEVC SEI), as bits.
enum PictureHash : unsigned { kHashMd5 = 1, kHashCrc = 2, kHashChecksum = 4 };

namespace detail {

// What the H.264 reading keeps of a sequence parameter set.
struct H264Sps {
  bool valid = false;
  bool gaps_allowed = false;  // gaps_in_frame_num_value_allowed_flag
  bool frame_mbs_only = true;
  bool separate_colour_plane = false;
  bool delta_pic_order_always_zero = false;
  uint8_t chroma_array_type = 1;
  uint8_t log2_max_frame_num = 4;
  uint8_t poc_type = 0;
  uint8_t log2_max_poc_lsb = 4;
};

// What it keeps of a picture parameter set.
struct H264Pps {
  bool valid = false;
  bool bottom_field_pic_order_in_frame_present = false;
  bool weighted_pred = false;
  bool redundant_pic_cnt_present = false;
  uint8_t sps_id = 0;
  uint8_t weighted_bipred_idc = 0;
  uint8_t num_ref_idx_default[2] = {1, 1};
};

// The state of an H.264 stream's reading between its packets.
struct H264State {
  H264Sps sps[32];
  H264Pps pps[256];
  // The next picture begins a sequence: the stream's start, or after an end
  // of sequence or of stream.
  bool sequence_start = true;
  // The sequence began at a recovery point that has not completed: its
  // pictures are not shown.
  bool recovering = false;
  // Pictures shown from here on only after the next IDR picture (a recovery
  // point whose output order cannot be told).
  bool until_idr = false;
  // The picture that completed the sequence's recovery point, in output
  // order: pictures decoded after it and shown before it are not shown.
  bool leading_check = false;
  int64_t recovered_poc = 0;
  // The frame_num that completes the latest recovery point (-1: none), and
  // whether one was ever given for a later picture (FFmpeg's guard against
  // an old encoder's recovery points that count from the picture itself).
  int recovery_frame = -1;
  bool valid_recovery_point = false;
  // A reference picture is missing; `damage_end` is the frame_num of the
  // recovery point begun after the gap that ends it (-1: none yet).
  bool damaged = false;
  int damage_end = -1;
  // PrevRefFrameNum, when known, and the picture order count of the previous
  // reference picture.
  bool prev_known = false;
  int prev_ref_frame_num = 0;
  int64_t prev_poc_msb = 0;
  int prev_poc_lsb = 0;
};

}  // namespace detail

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

  // Of the packet owed() read last: it is a picture whose reference is
  // missing (an H.264 frame_num gap its SPS does not allow), and it is the
  // first after that gap.
  bool missing_reference() const noexcept { return missing_reference_; }
  bool gap() const noexcept { return gap_; }
  // The kinds of picture hashes (PictureHash bits) the stream carried so far.
  unsigned picture_hashes() const noexcept { return hashes_; }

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
  detail::H264State h264_;
  bool missing_reference_ = false;
  bool gap_ = false;
  unsigned hashes_ = 0;
};

// Whether an AV1 temporal unit (OBUs with their sizes, as the containers hold
// them) shows a picture: a frame header of it shows a frame or an existing
// one, or its sequence is a still picture. Data that cannot be parsed counts
// as showing one.
AVSHARED_API bool av1_unit_shows_picture(const uint8_t* data, size_t size) noexcept;

}  // namespace avshared

#endif  // AVSHARED_OWED_PICTURES_H
