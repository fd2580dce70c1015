// The pictures a packet owes: NAL unit headers of H.264 and HEVC, the frame
// headers of AV1 temporal units.
#include "avshared/owed_pictures.h"

namespace avshared {
namespace {

bool starts_with_start_code(const uint8_t* p, size_t n) {
  return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
         (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// Whether the packet is NAL units each with a length of `length_size` bytes
// before it, the lengths covering it exactly.
bool lengths_fit(const uint8_t* data, size_t size, int length_size) {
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

// Calls `unit(data, size)` for every NAL unit of the packet, in order. The
// units have lengths before them when the stream's record says so and the
// lengths cover the packet (a length of 256 to 511 bytes begins as a start
// code does), else when the packet does not begin with a start code. False
// when the packet cannot be read as NAL units.
template <class Unit>
bool for_each_nal(const uint8_t* data, size_t size, int length_size, bool record, Unit&& unit) {
  if (!data || size == 0) return false;
  bool any = false;
  const bool annex_b = starts_with_start_code(data, size) && !(record && lengths_fit(data, size, length_size));
  if (annex_b) {
    // Each unit runs from after its start code to the next start code.
    auto next_start = [&](size_t from) {
      for (size_t i = from; i + 2 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
      return size;
    };
    size_t at = next_start(0);
    while (at < size) {
      const size_t begin = at + 3;
      size_t end = next_start(begin);
      const size_t following = end;
      while (end > begin && data[end - 1] == 0) --end;  // trailing zeros (of a 4-byte start code)
      if (end > begin) {
        unit(data + begin, end - begin);
        any = true;
      }
      at = following;
    }
    return any;
  }
  if (!lengths_fit(data, size, length_size)) return false;
  size_t at = 0;
  while (at < size) {
    size_t len = 0;
    for (int i = 0; i < length_size; ++i) len = (len << 8) | data[at + static_cast<size_t>(i)];
    at += static_cast<size_t>(length_size);
    if (len > 0) {
      unit(data + at, len);
      any = true;
    }
    at += len;
  }
  return any;
}

}  // namespace

OwedPictures::OwedPictures(StreamCodec codec, const uint8_t* extradata, size_t extradata_size) noexcept
    : codec_(codec) {
  // A configuration record (version 1) gives the size of the lengths: avcC in
  // its fifth byte, hvcC in its twenty-second.
  if (!extradata || extradata_size == 0 || extradata[0] != 1) return;
  if (codec == StreamCodec::kH264 && extradata_size >= 5) {
    length_size_ = (extradata[4] & 3) + 1;
    record_ = true;
  }
  if (codec == StreamCodec::kHevc && extradata_size >= 23) {
    length_size_ = (extradata[21] & 3) + 1;
    record_ = true;
  }
}

void OwedPictures::restart() noexcept {
  sequence_start_ = true;
  skip_rasl_ = true;
}

int OwedPictures::owed(const uint8_t* data, size_t size, bool discard) noexcept {
  // A discarded packet is decoded all the same: it moves the stream on (an
  // IRAP picture before the edit list's start begins the sequence).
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
  bool picture = false, unreadable = false;
  const bool read = for_each_nal(data, size, length_size_, record_, [&](const uint8_t* nal, size_t) {
    if (nal[0] & 0x80) unreadable = true;  // the forbidden bit
    const int type = nal[0] & 0x1F;
    if (type >= 1 && type <= 5) picture = true;  // a slice (or its partition A)
  });
  return (!read || unreadable || picture) ? 1 : 0;
}

int OwedPictures::owed_hevc(const uint8_t* data, size_t size) noexcept {
  enum {
    kRaslN = 8,
    kRaslR = 9,
    kBlaFirst = 16,
    kBlaLast = 18,
    kIdrLast = 20,
    kCra = 21,
    kEos = 36,
    kEob = 37,
  };
  bool picture = false, unreadable = false;
  const bool read = for_each_nal(data, size, length_size_, record_, [&](const uint8_t* nal, size_t n) {
    if (n < 2 || (nal[0] & 0x80)) {
      unreadable = true;
      return;
    }
    const int type = (nal[0] >> 1) & 0x3F;
    const int layer = ((nal[0] & 1) << 5) | (nal[1] >> 3);
    if (layer != 0) return;  // another layer's: not this decoder's output
    if (type == kEos || type == kEob) {
      sequence_start_ = true;
      return;
    }
    if (type > kCra) return;  // reserved picture types and other units: no picture
    if (n < 3) {
      unreadable = true;
      return;
    }
    if (!(nal[2] & 0x80)) return;  // not the first slice segment of its picture
    if (type >= kBlaFirst) {
      // An IRAP picture: a BLA's RASL pictures are never output, nor those of
      // a CRA that begins a coded video sequence.
      skip_rasl_ = type <= kBlaLast || (type == kCra && sequence_start_);
      if (type > kBlaLast && type <= kIdrLast) skip_rasl_ = false;
      sequence_start_ = false;
      picture = true;
    } else if (type == kRaslN || type == kRaslR) {
      if (!skip_rasl_) picture = true;
    } else if (type < kRaslN) {
      picture = true;
    }
    // 10-15: reserved: no picture.
  });
  return (!read || unreadable || picture) ? 1 : 0;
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
