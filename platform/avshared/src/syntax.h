// The syntax the rule of owed pictures reads inside NAL units: H.264
// parameter sets, slice headers and recovery points, HEVC picture hashes.
#ifndef AVSHARED_SYNTAX_H
#define AVSHARED_SYNTAX_H

#include <cstddef>
#include <cstdint>

#include "avshared/owed_pictures.h"
#include "nal_units.h"

namespace avshared::syntax {

// Reads the bits of a unit's payload (its RBSP: emulation prevention bytes
// left out). A read past the end fails the reader and gives zeros.
class Rbsp {
 public:
  Rbsp(const uint8_t* data, size_t size) noexcept : p_(data), end_(data + size) {}

  uint32_t u(int n) noexcept {  // n <= 32
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(bit());
    return v;
  }
  bool flag() noexcept { return bit() != 0; }
  // Exp-Golomb codes of up to 32 bits.
  uint32_t ue() noexcept {
    int zeros = 0;
    while (!bit()) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
  }
  int32_t se() noexcept {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool ok() const noexcept { return !failed_; }
  void fail() noexcept { failed_ = true; }
  // Byte-aligned: whether payload bytes are left before the trailing bits.
  bool more_data() const noexcept;

 private:
  int bit() noexcept;

  const uint8_t* p_;
  const uint8_t* end_;
  uint8_t byte_ = 0;
  int left_ = 0;   // bits of byte_ not yet read
  int zeros_ = 0;  // zero bytes just before p_
  bool failed_ = false;
};

// H.264: a parameter set into the stream's tables (one that cannot be read is
// left out).
void read_h264_sps(const nal::Unit& u, detail::H264State& s) noexcept;
void read_h264_pps(const nal::Unit& u, detail::H264State& s) noexcept;
// The recovery_frame_cnt of an SEI unit's recovery point, or -1.
int h264_recovery_frame_cnt(const nal::Unit& u) noexcept;

// What the rule reads of an H.264 slice header.
struct H264Slice {
  const detail::H264Sps* sps = nullptr;
  bool idr = false;
  int ref_idc = 0;
  int slice_type = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  int frame_num = 0;
  bool field = false, bottom = false;
  int poc_lsb = 0;
  // Whether the header was read through its reference picture marking, and
  // whether that marking resets the frame numbers (memory_management_control_operation 5).
  bool marking_read = false;
  bool mmco5 = false;
};
// False when the header cannot be read as far as its frame_num (a parameter
// set it names is missing, or the unit is cut).
bool read_h264_slice(const nal::Unit& u, const detail::H264State& s, H264Slice& out) noexcept;

// HEVC: the kinds of decoded picture hashes (PictureHash bits) an SEI unit carries.
unsigned hevc_picture_hashes(const nal::Unit& u) noexcept;

}  // namespace avshared::syntax

#endif  // AVSHARED_SYNTAX_H
