// H.264 parameter sets, slice headers and recovery points; HEVC picture
// hashes: as much of each as the rule of owed pictures needs.
#include "syntax.h"

namespace avshared::syntax {

// Bits come most significant first from byte_, and a new byte is fetched only when all 8 are
// spent; past the end it sets failed_ and returns 0, and so does every later call, since p_ stays
// at end_.
int Rbsp::bit() noexcept {
  if (left_ == 0) {
    for (;;) {
      if (p_ >= end_) {
        failed_ = true;
        return 0;
      }
      const uint8_t b = *p_++;
      // From payload bytes 00 00 03 01 the 03 is dropped and 00 00 01 read; zeros_ restarts at 0
      // after it, so in 00 00 03 00 00 03 both 03 bytes are dropped.
      if (zeros_ >= 2 && b == 3) {  // emulation prevention: not payload
        zeros_ = 0;
        continue;
      }
      zeros_ = b == 0 ? zeros_ + 1 : 0;
      byte_ = b;
      left_ = 8;
      break;
    }
  }
  --left_;
  return (byte_ >> left_) & 1;
}

// Looks at whole bytes from p_ and ignores bits still left in byte_; its caller here, sei_message,
// asks only between whole bytes.
bool Rbsp::more_data() const noexcept {
  if (failed_ || p_ >= end_) return false;
  // The last byte holding the stop bit (0x80), perhaps with zeros after it.
  const uint8_t* last = end_ - 1;
  while (last > p_ && *last == 0) --last;
  // Remaining bytes 05 80 give true; 80 00 walks back to the 80 at p_ and gives false; all zeros
  // stop on a zero at p_ and give false.
  return !(last == p_ && *last == 0x80) && *last != 0;
}

namespace {

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices; any other profile
// keeps chroma format 1.
bool high_profile(uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// Only consumes the list's bits: once next is 0 the rest of the list repeats last and reads
// nothing, so from last 8 a delta of -8 ends the reads.
void skip_scaling_list(Rbsp& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) {
      const int32_t delta = r.se();  // delta_scale: -128 to 127
      if (delta < -128 || delta > 127) return r.fail();
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// The next SEI message's type and size (each in bytes of 255 and a last
// one); false at the end of the messages or when they cannot be read.
bool sei_message(Rbsp& r, uint32_t& type, uint32_t& size) {
  if (!r.more_data()) return false;
  type = size = 0;
  uint32_t b = 0;
  // Each 255 byte adds 255 and goes on, so FF FF 05 gives 515; the caps end long runs of 255
  // bytes.
  do type += (b = r.u(8));
  while (b == 255 && r.ok() && type < (1u << 20));
  do size += (b = r.u(8));
  while (b == 255 && r.ok() && size < (1u << 24));
  return r.ok();
}

// The payload of a unit of `header` bytes.
Rbsp payload(const nal::Unit& u, size_t header) {
  // A unit no longer than its header gives an empty reader, whose first read fails.
  return u.size > header ? Rbsp(u.data + header, u.size - header) : Rbsp(u.data + u.size, 0);
}

}  // namespace

// Reads only the fields the slice reader needs; any failure returns before the store, so an
// earlier SPS of the same id stays.
void read_h264_sps(const nal::Unit& u, detail::H264State& s) noexcept {
  Rbsp r = payload(u, nal::h264::kHeader);
  detail::H264Sps sps;
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  const uint32_t id = r.ue();
  if (!r.ok() || id > 31) return;
  uint32_t chroma_format = 1;
  if (high_profile(profile)) {
    chroma_format = r.ue();
    if (chroma_format > 3) return;
    if (chroma_format == 3) sps.separate_colour_plane = r.flag();
    r.ue();  // bit depths
    r.ue();
    r.flag();        // qpprime_y_zero_transform_bypass_flag
    if (r.flag()) {  // seq_scaling_matrix_present_flag
      // Eight lists, or twelve with chroma format 3; the first six hold 16 entries, the rest 64.
      for (int i = 0; i < (chroma_format != 3 ? 8 : 12) && r.ok(); ++i)
        if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  // With separate colour planes the chroma array type is 0, which removes chroma weights from the
  // slice header.
  sps.chroma_array_type = static_cast<uint8_t>(sps.separate_colour_plane ? 0 : chroma_format);
  // Sizes read as numbers first: a code past its range is refused before any
  // sum with it.
  const uint32_t frame_num_bits = r.ue();
  const uint32_t poc_type = r.ue();
  // Codes up to 12 give 4 to 16 bits of frame_num, the width read_h264_slice reads it with.
  if (!r.ok() || frame_num_bits > 12 || poc_type > 2) return;
  sps.log2_max_frame_num = static_cast<uint8_t>(frame_num_bits + 4);
  sps.poc_type = static_cast<uint8_t>(poc_type);
  if (poc_type == 0) {
    const uint32_t lsb_bits = r.ue();
    if (lsb_bits > 12) return;
    sps.log2_max_poc_lsb = static_cast<uint8_t>(lsb_bits + 4);
  } else if (poc_type == 1) {
    sps.delta_pic_order_always_zero = r.flag();
    r.se();  // offset_for_non_ref_pic
    r.se();  // offset_for_top_to_bottom_field
    const uint32_t cycle = r.ue();
    if (cycle > 255) return;
    for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  }
  r.ue();  // max_num_ref_frames
  sps.gaps_allowed = r.flag();
  r.ue();  // picture size in macroblocks
  r.ue();
  sps.frame_mbs_only = r.flag();
  if (!r.ok()) return;
  sps.valid = true;
  s.sps[id] = sps;
}

// Stored whether or not its SPS is known yet, since read_h264_slice checks the SPS when a slice
// uses it; a failed read keeps any earlier PPS of that id.
void read_h264_pps(const nal::Unit& u, detail::H264State& s) noexcept {
  Rbsp r = payload(u, nal::h264::kHeader);
  detail::H264Pps pps;
  const uint32_t id = r.ue();
  const uint32_t sps_id = r.ue();
  if (!r.ok() || id > 255 || sps_id > 31) return;
  pps.sps_id = static_cast<uint8_t>(sps_id);
  r.flag();  // entropy_coding_mode_flag
  pps.bottom_field_pic_order_in_frame_present = r.flag();
  const uint32_t groups_minus1 = r.ue();
  if (groups_minus1 > 7) return;
  const uint32_t groups = groups_minus1 + 1;
  if (groups > 1) {
    const uint32_t map_type = r.ue();
    if (map_type == 0) {
      for (uint32_t g = 0; g < groups; ++g) r.ue();  // run_length_minus1
    } else if (map_type == 2) {
      for (uint32_t g = 0; g + 1 < groups; ++g) {
        r.ue();  // top_left, bottom_right
        r.ue();
      }
    } else if (map_type >= 3 && map_type <= 5) {
      r.flag();  // slice_group_change_direction_flag
      r.ue();    // slice_group_change_rate_minus1
    } else if (map_type == 6) {
      const uint32_t units_minus1 = r.ue();
      int bits = 0;
      while ((1u << bits) < groups) ++bits;
      for (uint64_t i = 0; i <= units_minus1 && r.ok(); ++i) r.u(bits);
    } else if (map_type > 6) {
      return;
    }
  }
  const uint32_t l0 = r.ue(), l1 = r.ue();  // num_ref_idx_l*_default_active_minus1
  // Codes up to 31 give default list sizes of 1 to 32, the counts skip_weights loops over.
  if (!r.ok() || l0 > 31 || l1 > 31) return;
  pps.num_ref_idx_default[0] = static_cast<uint8_t>(l0 + 1);
  pps.num_ref_idx_default[1] = static_cast<uint8_t>(l1 + 1);
  pps.weighted_pred = r.flag();
  pps.weighted_bipred_idc = static_cast<uint8_t>(r.u(2));
  r.se();    // pic_init_qp_minus26
  r.se();    // pic_init_qs_minus26
  r.se();    // chroma_qp_index_offset
  r.flag();  // deblocking_filter_control_present_flag
  r.flag();  // constrained_intra_pred_flag
  pps.redundant_pic_cnt_present = r.flag();
  if (!r.ok()) return;
  pps.valid = true;
  s.pps[id] = pps;
}

// Returns recovery_frame_cnt of the first recovery point among the first 64 messages, or -1 when
// there is none, it cannot be read or it is 65536 or more.
int h264_recovery_frame_cnt(const nal::Unit& u) noexcept {
  enum { kRecoveryPoint = 6 };
  Rbsp r = payload(u, nal::h264::kHeader);
  uint32_t type = 0, size = 0;
  for (int message = 0; message < 64 && sei_message(r, type, size); ++message) {
    if (type == kRecoveryPoint) {
      const uint32_t cnt = r.ue();
      return r.ok() && cnt < (1u << 16) ? static_cast<int>(cnt) : -1;
    }
    for (uint32_t i = 0; i < size && r.ok(); ++i) r.u(8);
  }
  return -1;
}

namespace {

// ref_pic_list_modification() of one list.
void skip_list_modification(Rbsp& r) {
  // Reads idc and value pairs up to idc 3, which ends the list; an idc above 5, or 66 pairs
  // without the end, fails the reader, so the marking is not read.
  if (!r.flag()) return;
  for (int i = 0; i < 66 && r.ok(); ++i) {
    const uint32_t idc = r.ue();
    if (idc == 3) return;
    if (idc > 5) break;
    r.ue();  // abs_diff_pic_num_minus1, long_term_pic_num or abs_diff_view_idx_minus1
  }
  r.fail();
}

// One luma flag and, unless chroma_array_type is 0, one chroma flag per reference; the chroma pair
// covers weight and offset of both chroma components.
void skip_weights(Rbsp& r, int refs, int chroma_array_type) {
  for (int i = 0; i < refs && r.ok(); ++i) {
    if (r.flag()) {  // luma weight and offset
      r.se();
      r.se();
    }
    if (chroma_array_type != 0 && r.flag()) {
      for (int c = 0; c < 4; ++c) r.se();
    }
  }
}

}  // namespace

// Returns false only when the PPS or SPS is unknown or the header up to the order count cannot be
// read; later fields are read just to reach the marking, and their failure still returns true,
// with marking_read false.
bool read_h264_slice(const nal::Unit& u, const detail::H264State& s, H264Slice& out) noexcept {
  out = H264Slice{};
  out.idr = nal::h264::type(u) == nal::h264::kIdr;
  out.ref_idc = nal::h264::ref_idc(u);
  Rbsp r = payload(u, nal::h264::kHeader);
  r.ue();  // first_mb_in_slice
  const uint32_t slice_type = r.ue();
  const uint32_t pps_id = r.ue();
  if (!r.ok() || slice_type > 9 || pps_id > 255 || !s.pps[pps_id].valid) return false;
  const detail::H264Pps& pps = s.pps[pps_id];
  const detail::H264Sps& sps = s.sps[pps.sps_id];
  if (!sps.valid) return false;
  out.sps = &sps;
  out.slice_type = static_cast<int>(slice_type % 5);
  if (sps.separate_colour_plane) r.u(2);  // colour_plane_id
  out.frame_num = static_cast<int>(r.u(sps.log2_max_frame_num));
  if (!sps.frame_mbs_only) {
    out.field = r.flag();
    if (out.field) out.bottom = r.flag();
  }
  if (out.idr) r.ue();  // idr_pic_id
  if (sps.poc_type == 0) {
    out.poc_lsb = static_cast<int>(r.u(sps.log2_max_poc_lsb));
    if (pps.bottom_field_pic_order_in_frame_present && !out.field) r.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    r.se();
    if (pps.bottom_field_pic_order_in_frame_present && !out.field) r.se();
  }
  if (!r.ok()) return false;
  // On to the reference picture marking, for its frame-number reset.
  enum { kP = 0, kB = 1, kI = 2, kSp = 3, kSi = 4 };
  const int t = out.slice_type;
  if (pps.redundant_pic_cnt_present) r.ue();
  if (t == kB) r.flag();  // direct_spatial_mv_pred_flag
  int refs[2] = {pps.num_ref_idx_default[0], pps.num_ref_idx_default[1]};
  if (t == kP || t == kSp || t == kB) {
    if (r.flag()) {  // num_ref_idx_active_override_flag
      for (int list = 0; list < (t == kB ? 2 : 1); ++list) {
        const uint32_t minus1 = r.ue();
        // Returns with marking_read as reset at the start, with frame_num and the order count
        // already read.
        if (minus1 > 31) return true;  // no such reference list: the marking is not read
        refs[list] = static_cast<int>(minus1) + 1;
      }
    }
  }
  if (t != kI && t != kSi) {
    skip_list_modification(r);
    if (t == kB) skip_list_modification(r);
  }
  if ((pps.weighted_pred && (t == kP || t == kSp)) || (pps.weighted_bipred_idc == 1 && t == kB)) {
    r.ue();  // luma_log2_weight_denom
    if (sps.chroma_array_type != 0) r.ue();
    skip_weights(r, refs[0], sps.chroma_array_type);
    if (t == kB) skip_weights(r, refs[1], sps.chroma_array_type);
  }
  // Only reference slices carry the marking: an IDR has two flags, others an optional list of
  // operations ending at 0.
  if (out.ref_idc != 0) {
    if (out.idr) {
      r.u(2);               // no_output_of_prior_pics_flag, long_term_reference_flag
    } else if (r.flag()) {  // adaptive_ref_pic_marking_mode_flag
      for (int i = 0;; ++i) {
        const uint32_t op = r.ue();
        if (op == 0 || !r.ok()) break;
        if (op > 6 || i == 66) {
          r.fail();
          break;
        }
        if (op == 5) out.mmco5 = true;
        if (op == 1 || op == 3) r.ue();  // difference_of_pic_nums_minus1
        if (op == 2) r.ue();             // long_term_pic_num
        if (op == 3 || op == 6) r.ue();  // long_term_frame_idx
        if (op == 4) r.ue();             // max_long_term_frame_idx_plus1
      }
    }
  }
  out.marking_read = r.ok();
  return true;
}

// Returns a bit per hash kind found in decoded picture hash messages: bit 0 MD5, bit 1 CRC, bit 2
// checksum, so a CRC hash gives 2.
unsigned hevc_picture_hashes(const nal::Unit& u) noexcept {
  enum { kDecodedPictureHash = 132 };
  if (nal::hevc::type(u) != nal::hevc::kSuffixSei) return 0;
  Rbsp r = payload(u, nal::hevc::kHeader);
  unsigned kinds = 0;
  uint32_t type = 0, size = 0;
  for (int message = 0; message < 64 && sei_message(r, type, size); ++message) {
    if (size == 0) continue;
    uint32_t read = 0;
    if (type == kDecodedPictureHash) {
      const uint32_t kind = r.u(8);  // hash_type: 0 MD5, 1 CRC, 2 checksum
      read = 1;
      if (r.ok() && kind <= 2) kinds |= 1u << kind;
    }
    for (uint32_t i = read; i < size && r.ok(); ++i) r.u(8);
  }
  return kinds;
}

}  // namespace avshared::syntax
