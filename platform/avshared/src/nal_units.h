// The NAL units of an H.264 or HEVC packet, and each codec's reading of a
// unit's header. Everything in avshared that reads NAL units walks them here.
//
// A packet is an Annex B byte stream (each unit after a start code) or units
// each with a big-endian length before it, of 1 to 4 bytes. A stream's
// configuration record (avcC, hvcC) says lengths and their size; packets
// turned into Annex B keep the record, so a packet is read as Annex B when it
// begins with a start code, unless the record says lengths and they cover it
// exactly (a length of 256 to 511 bytes begins as a start code does).
#ifndef AVSHARED_NAL_UNITS_H
#define AVSHARED_NAL_UNITS_H

#include <cstddef>
#include <cstdint>

namespace avshared::nal {

// How a stream frames its units.
struct Framing {
  int length_size = 4;  // bytes of each length, when the units have them (1 to 4)
  bool record = false;  // a configuration record says the units have lengths
};

inline bool starts_with_start_code(const uint8_t* p, size_t n) {
  return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
         (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// Whether the packet is units each with a length of `length_size` bytes
// before it, the lengths covering it exactly.
inline bool lengths_fit(const uint8_t* data, size_t size, int length_size) {
  size_t at = 0;
  while (at < size) {
    if (size - at < static_cast<size_t>(length_size)) return false;
    size_t len = 0;
    for (int i = 0; i < length_size; ++i) len = (len << 8) | data[at + static_cast<size_t>(i)];
    at += static_cast<size_t>(length_size);
    if (len > size - at) return false;
    at += len;
  }
  return true;
}

// The walk over one packet's units, in order; empty units are skipped:
//
//   nal::Units units(data, size, framing);
//   for (nal::Unit u; units.next(u);) ...
//   units.read()  // after the walk: false when the packet is no NAL units
class Units {
 public:
  Units(const uint8_t* data, size_t size, Framing framing) noexcept
      : data_(data), size_(data ? size : 0), length_size_(framing.length_size) {
    if (size_ == 0) {
      bad_ = true;
      return;
    }
    if (length_size_ < 1 || length_size_ > 4) length_size_ = 4;
    annex_b_ = starts_with_start_code(data_, size_) && !(framing.record && lengths_fit(data_, size_, length_size_));
    if (annex_b_)
      at_ = next_start(0);
    else
      bad_ = !lengths_fit(data_, size_, length_size_);
  }

  struct Unit {
    const uint8_t* data = nullptr;  // from the unit's header on
    size_t size = 0;                // at least 1
  };

  // The next unit; false at the end (or for a packet that is no units).
  bool next(Unit& unit) noexcept {
    if (bad_) return false;
    while (at_ < size_) {
      size_t begin = 0, end = 0;
      if (annex_b_) {
        // A unit runs from after its start code to the next start code,
        // without the zeros before that (a 4-byte start code's first one).
        begin = at_ + 3;
        end = next_start(begin);
        at_ = end;
        while (end > begin && data_[end - 1] == 0) --end;
      } else {
        size_t len = 0;
        for (int i = 0; i < length_size_; ++i) len = (len << 8) | data_[at_ + static_cast<size_t>(i)];
        begin = at_ + static_cast<size_t>(length_size_);
        end = begin + len;
        at_ = end;
      }
      if (end > begin) {
        unit = {data_ + begin, end - begin};
        any_ = true;
        return true;
      }
    }
    return false;
  }

  // After the walk: the packet was NAL units, at least one of them not empty.
  bool read() const noexcept { return !bad_ && any_; }

 private:
  size_t next_start(size_t from) const noexcept {
    for (size_t i = from; i + 2 < size_; ++i)
      if (data_[i] == 0 && data_[i + 1] == 0 && data_[i + 2] == 1) return i;
    return size_;
  }

  const uint8_t* data_;
  size_t size_;
  int length_size_;
  size_t at_ = 0;
  bool annex_b_ = false;
  bool bad_ = false;
  bool any_ = false;
};
using Unit = Units::Unit;

// A unit's header byte has its forbidden bit set: no unit.
inline bool forbidden(const Unit& u) { return (u.data[0] & 0x80) != 0; }

// H.264: a one-byte header, forbidden_zero_bit(1) nal_ref_idc(2) nal_unit_type(5).
namespace h264 {
enum Type : int {
  kSlice = 1,
  kPartitionA = 2,
  kPartitionC = 4,
  kIdr = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kEndOfSequence = 10,
  kEndOfStream = 11,
};
constexpr size_t kHeader = 1;
inline int type(const Unit& u) { return u.data[0] & 0x1F; }
inline int ref_idc(const Unit& u) { return (u.data[0] >> 5) & 3; }
// A slice of a picture (or its partitions).
inline bool picture(int t) { return t >= kSlice && t <= kIdr; }
}  // namespace h264

// HEVC: a two-byte header, forbidden_zero_bit(1) nal_unit_type(6)
// nuh_layer_id(6) nuh_temporal_id_plus1(3).
namespace hevc {
enum Type : int {
  kRaslN = 8,
  kRaslR = 9,
  kBlaFirst = 16,
  kBlaLast = 18,
  kIdrLast = 20,
  kCra = 21,
  kLastVcl = 31,
  kVps = 32,
  kSps = 33,
  kPps = 34,
  kEndOfSequence = 36,
  kEndOfBitstream = 37,
  kPrefixSei = 39,
  kSuffixSei = 40,
};
constexpr size_t kHeader = 2;
inline int type(const uint8_t* header) { return (header[0] >> 1) & 0x3F; }
inline int type(const Unit& u) { return type(u.data); }
// Needs both header bytes.
inline int layer(const Unit& u) { return ((u.data[0] & 1) << 5) | (u.data[1] >> 3); }
// A parameter set (VPS, SPS, PPS): its bit in a set of them.
inline unsigned parameter_set_bit(int t) { return t >= kVps && t <= kPps ? 1u << (t - kVps) : 0u; }
}  // namespace hevc

}  // namespace avshared::nal

#endif  // AVSHARED_NAL_UNITS_H
