// The pictures a packet owes: NAL unit headers of H.264 and HEVC (and the
// H.264 slice headers and recovery points), the frame headers of AV1 temporal
// units.
#include "avshared/owed_pictures.h"

#include "nal_units.h"
#include "syntax.h"

namespace avshared {

namespace {

// (a - b) modulo 2^bits, in [0, 2^bits).
int mod_diff(int a, int b, int bits) { return (a - b) & ((1 << bits) - 1); }

// What the reading of an H.264 access unit tells.
struct H264Verdict {
  bool shown = true;
  bool gap = false;      // a frame_num gap comes before it
  bool damaged = false;  // its reference is missing
};

// The picture whose first slice is `slice`, in access unit with a recovery
// point SEI of `recovery_cnt` (-1: none).
H264Verdict read_h264_picture(detail::H264State& s, const nal::Unit& slice, int recovery_cnt) {
  H264Verdict v;
  syntax::H264Slice h;
  if (!syntax::read_h264_slice(slice, s, h)) {
    // Its parameter sets are missing, or it is cut: a picture due as any
    // other, and the frame numbers are not known from here.
    s.sequence_start = false;
    s.prev_known = false;
    v.shown = !s.recovering && !s.until_idr;
    v.damaged = s.damaged;
    return v;
  }
  const detail::H264Sps& sps = *h.sps;
  const int bits = sps.log2_max_frame_num;
  // The picture order count, for output order (type 0; type 2 is the decoding
  // order, type 1 is not worked out).
  if (h.idr) s.prev_poc_msb = s.prev_poc_lsb = 0;
  int64_t poc = 0;
  if (sps.poc_type == 0) {
    const int half = 1 << (sps.log2_max_poc_lsb - 1);
    int64_t msb = s.prev_poc_msb;
    if (h.poc_lsb < s.prev_poc_lsb && s.prev_poc_lsb - h.poc_lsb >= half) msb += 2 * half;
    if (h.poc_lsb > s.prev_poc_lsb && h.poc_lsb - s.prev_poc_lsb > half) msb -= 2 * half;
    poc = msb + h.poc_lsb;
    if (h.ref_idc != 0) {
      s.prev_poc_msb = msb;
      s.prev_poc_lsb = h.poc_lsb;
    }
  }

  const bool begins = s.sequence_start;
  s.sequence_start = false;
  if (h.idr) {
    s.recovering = s.until_idr = s.leading_check = s.damaged = false;
    s.recovery_frame = s.damage_end = -1;
  } else if (begins) {
    // At a recovery point its pictures are shown from its completion on; any
    // other start is a stream cut before its key picture, whose pictures are
    // due (and lost).
    s.recovering = recovery_cnt >= 0;
    s.leading_check = false;
    s.recovery_frame = -1;
  }
  // The recovery point completes at the reference picture of frame_num
  // recovery_frame_cnt pictures on (the nearest one given), as FFmpeg reckons
  // it.
  if (recovery_cnt >= 0 && !h.idr) {
    if (h.frame_num != recovery_cnt || h.slice_type != 2) s.valid_recovery_point = true;
    if (s.recovery_frame < 0 || mod_diff(s.recovery_frame, h.frame_num, bits) > recovery_cnt) {
      s.recovery_frame = s.valid_recovery_point ? (h.frame_num + recovery_cnt) & ((1 << bits) - 1) : h.frame_num;
    }
    if (s.damaged && s.damage_end < 0) s.damage_end = (h.frame_num + recovery_cnt) & ((1 << bits) - 1);
  }
  const bool recovers = !h.idr && h.ref_idc != 0 && h.frame_num == s.recovery_frame;
  if (recovers) s.recovery_frame = -1;

  bool& shown = v.shown;
  if (s.until_idr) {
    shown = false;
  } else if (s.recovering) {
    shown = recovers;
    if (recovers) {
      s.recovering = false;
      // Pictures decoded after this one and shown before it are not shown.
      s.leading_check = sps.poc_type == 0;
      s.recovered_poc = poc;
      s.until_idr = sps.poc_type == 1;
      shown = !s.until_idr;
    }
  } else if (s.leading_check && poc < s.recovered_poc) {
    shown = false;
  }

  // A frame_num gap where the SPS allows none: a reference picture is
  // missing, and so are the pictures that refer to it, up to the next IDR or
  // the completion of a recovery point given after the gap.
  if (!h.idr && !begins && s.prev_known && !sps.gaps_allowed && h.frame_num != s.prev_ref_frame_num &&
      h.frame_num != ((s.prev_ref_frame_num + 1) & ((1 << bits) - 1))) {
    if (!s.damaged) v.gap = true;
    s.damaged = true;
    s.damage_end = -1;
    if (recovery_cnt >= 0) s.damage_end = (h.frame_num + recovery_cnt) & ((1 << bits) - 1);
  }
  if (s.damaged && !v.gap && h.ref_idc != 0 && h.frame_num == s.damage_end) s.damaged = false;
  v.damaged = s.damaged;

  if (h.ref_idc != 0 || h.idr) {
    s.prev_known = h.marking_read;
    s.prev_ref_frame_num = h.mmco5 ? 0 : h.frame_num;
    if (h.mmco5) {
      s.prev_poc_msb = s.prev_poc_lsb = 0;
      s.leading_check = false;  // the order counts begin again
    }
  } else if (begins) {
    s.prev_known = false;
  }
  return v;
}

// The pictures an H.264 packet owes (0 or 1), reading its parameter sets,
// recovery points and slice headers into `s`; `verdict` gets its picture's.
int read_h264(detail::H264State& s, const uint8_t* data, size_t size, nal::Framing framing,
              H264Verdict* verdict = nullptr) {
  using namespace nal::h264;
  bool picture = false, unreadable = false;
  H264Verdict v;
  int recovery_cnt = -1;  // of this access unit's recovery point SEI
  nal::Units units(data, size, framing);
  for (nal::Unit u; units.next(u);) {
    if (nal::forbidden(u)) {
      unreadable = true;
      continue;
    }
    const int t = type(u);
    if (t == kSps) {
      syntax::read_h264_sps(u, s);
    } else if (t == kPps) {
      syntax::read_h264_pps(u, s);
    } else if (t == kSei) {
      if (const int cnt = syntax::h264_recovery_frame_cnt(u); cnt >= 0) recovery_cnt = cnt;
    } else if (t == kEndOfSequence || t == kEndOfStream) {
      s.sequence_start = true;
    } else if (nal::h264::picture(t) && !picture) {
      // The first slice of the access unit speaks for its picture.
      picture = true;
      v = read_h264_picture(s, u, recovery_cnt);
    }
  }
  if (verdict) *verdict = v;
  return (!units.read() || unreadable || (picture && v.shown)) ? 1 : 0;
}

}  // namespace

OwedPictures::OwedPictures(StreamCodec codec, const uint8_t* extradata, size_t extradata_size) noexcept
    : codec_(codec) {
  if (!extradata || extradata_size == 0) return;
  if (extradata[0] != 1) {
    // Annex B extradata: the parameter sets as they lead a raw stream.
    if (codec == StreamCodec::kH264) read_h264(h264_, extradata, extradata_size, {4, false});
    return;
  }
  // A configuration record (version 1) gives the size of the lengths: avcC in
  // its fifth byte, hvcC in its twenty-second.
  if (codec == StreamCodec::kH264 && extradata_size >= 5) {
    length_size_ = (extradata[4] & 3) + 1;
    record_ = true;
    // Then its parameter sets, each with a 2-byte length: the SPSs (their
    // count in the sixth byte), the PPSs (their count in the byte after).
    size_t at = 5;
    for (int list = 0; list < 2 && at < extradata_size; ++list) {
      const int count = extradata[at++] & (list == 0 ? 0x1F : 0xFF);
      for (int i = 0; i < count && at + 2 <= extradata_size; ++i) {
        const size_t len = (size_t{extradata[at]} << 8) | extradata[at + 1];
        at += 2;
        if (len == 0 || len > extradata_size - at) return;
        const nal::Unit u{extradata + at, len};
        if (!nal::forbidden(u) && nal::h264::type(u) == nal::h264::kSps) syntax::read_h264_sps(u, h264_);
        if (!nal::forbidden(u) && nal::h264::type(u) == nal::h264::kPps) syntax::read_h264_pps(u, h264_);
        at += len;
      }
    }
  }
  if (codec == StreamCodec::kHevc && extradata_size >= 23) {
    length_size_ = (extradata[21] & 3) + 1;
    record_ = true;
  }
}

void OwedPictures::restart() noexcept {
  sequence_start_ = true;
  skip_rasl_ = true;
  // The parameter sets stay: a decoder keeps them.
  detail::H264State fresh;
  for (int i = 0; i < 32; ++i) fresh.sps[i] = h264_.sps[i];
  for (int i = 0; i < 256; ++i) fresh.pps[i] = h264_.pps[i];
  h264_ = fresh;
  missing_reference_ = gap_ = false;
}

int OwedPictures::owed(const uint8_t* data, size_t size, bool discard) noexcept {
  // A discarded packet is decoded all the same: it moves the stream on (an
  // IRAP picture before the edit list's start begins the sequence).
  missing_reference_ = gap_ = false;
  int owes = 1;
  switch (codec_) {
    case StreamCodec::kH264:
      owes = owed_h264(data, size);
      break;
    case StreamCodec::kHevc:
      owes = owed_hevc(data, size);
      break;
    case StreamCodec::kAv1:
      owes = av1_unit_shows_picture(data, size) ? 1 : 0;
      break;
    case StreamCodec::kOther:
      break;
  }
  return discard ? 0 : owes;
}

int OwedPictures::owed_h264(const uint8_t* data, size_t size) noexcept {
  H264Verdict v;
  const int owes = read_h264(h264_, data, size, {length_size_, record_}, &v);
  gap_ = v.gap;
  missing_reference_ = v.damaged;
  return owes;
}

int OwedPictures::owed_hevc(const uint8_t* data, size_t size) noexcept {
  using namespace nal::hevc;
  bool picture = false, unreadable = false;
  nal::Units units(data, size, {length_size_, record_});
  for (nal::Unit u; units.next(u);) {
    if (u.size < kHeader || nal::forbidden(u)) {
      unreadable = true;
      continue;
    }
    const int t = type(u);
    if (layer(u) != 0) continue;  // another layer's: not this decoder's output
    if (t == kSuffixSei) hashes_ |= syntax::hevc_picture_hashes(u);
    if (t == kEndOfSequence || t == kEndOfBitstream) {
      sequence_start_ = true;
      continue;
    }
    if (t > kCra) continue;  // reserved picture types and other units: no picture
    if (u.size < kHeader + 1) {
      unreadable = true;
      continue;
    }
    if (!(u.data[kHeader] & 0x80)) continue;  // not the first slice segment of its picture
    if (t >= kBlaFirst) {
      // An IRAP picture: a BLA's RASL pictures are never output, nor those of
      // a CRA that begins a coded video sequence.
      skip_rasl_ = t <= kBlaLast || (t == kCra && sequence_start_);
      if (t > kBlaLast && t <= kIdrLast) skip_rasl_ = false;
      sequence_start_ = false;
      picture = true;
    } else if (t == kRaslN || t == kRaslR) {
      if (!skip_rasl_) picture = true;
    } else if (t < kRaslN) {
      picture = true;
    }
    // 10-15: reserved: no picture.
  }
  return (!units.read() || unreadable || picture) ? 1 : 0;
}

bool av1_unit_shows_picture(const uint8_t* data, size_t size) noexcept {
  enum { kSequenceHeader = 1, kFrameHeader = 3, kFrame = 6 };
  if (!data) return size != 0;
  bool still = false;
  size_t at = 0;
  while (at < size) {
    const uint8_t header = data[at++];
    if (header & 0x80) return true;  // the forbidden bit: no OBU
    const int type = (header >> 3) & 0x0F;
    if ((header & 0x04) && at++ >= size) return true;  // extension byte
    size_t length = size - at;
    if (header & 0x02) {  // a LEB128 size follows
      uint64_t v = 0;
      for (int i = 0;; ++i) {
        if (at >= size || i == 8) return true;
        const uint8_t b = data[at++];
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
      }
      if (v > size - at) return true;
      length = static_cast<size_t>(v);
    }
    const uint8_t* obu = data + at;
    at += length;
    if (type == kSequenceHeader && length > 0) {
      still = (obu[0] & 0x08) != 0;  // seq_profile(3) still_picture(1) reduced_still_picture_header(1)
    } else if (type == kFrameHeader || type == kFrame) {
      if (still || length == 0) return true;
      // show_existing_frame(1), or frame_type(2) then show_frame(1)
      if (obu[0] & 0x80) return true;
      if (obu[0] & 0x10) return true;
    }
  }
  return false;
}

}  // namespace avshared
