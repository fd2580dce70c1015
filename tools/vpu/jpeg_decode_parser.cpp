/*
 * Walks a JPEG image held in memory, segment by segment, and fills the parameter record with what
 * a hardware decoder needs. ParseJpegStream checks the SOI marker, skips fill bytes and reads each
 * marker code. It then checks the segment length and hands the segment to a step for that marker.
 * Each step reads the same length at the shared cursor stream_ and leaves the cursor there, so the
 * walk moves on by that length. The walk stops after the SOS header, requires that some Huffman
 * and quantisation table was seen, and ParseEOI records where the entropy-coded data lies.
 */
#include "jpeg_decode_parser.h"

#include <cstdio>
#include <cstring>

namespace {

// Big-endian 16-bit read, so bytes 0x01 0x2C give 300; the caller must make sure two bytes exist.
uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// Returns false so a caller can write `return fail(...)`.
bool fail(const char* message) {
  std::printf("%s\n", message);
  return false;
}

}  // namespace

hxJpegStreamParser::hxJpegStreamParser() : stream_(nullptr), stream_end_(nullptr), stream_length_(0) {
  std::memset(&jpeg_stream_parameters_, 0, sizeof jpeg_stream_parameters_);
}

// A valid length is never 0, so 0 doubles as the failure value every caller tests.
uint32_t hxJpegStreamParser::SegmentLength() const {
  if (stream_end_ - stream_ < 2) {
    fail("JPEG segment runs past the end of the image!");
    return 0;
  }
  const uint32_t length = be16(stream_);
  // The length counts its own two bytes.
  if (length < 2) {
    fail("invalid JPEG segment length!");
    return 0;
  }
  // The whole segment, length bytes included, must fit in what is left of the image; the
  // comparison is done in 64 bits.
  if (length > static_cast<uint64_t>(stream_end_ - stream_)) {
    fail("JPEG segment runs past the end of the image!");
    return 0;
  }
  return length;
}

bool hxJpegStreamParser::ParseJpegStream(const uint8_t* stream, uint32_t length) {
  if (stream == nullptr) return fail("invalid argument!");
  stream_ = stream;
  stream_end_ = stream + length;
  stream_length_ = length;
  // Clears tables and sizes left from an earlier image parsed by this object.
  std::memset(&jpeg_stream_parameters_, 0, sizeof jpeg_stream_parameters_);

  if (length < 2 || stream[0] != 0xFF || stream[1] != SOI) return fail("Invalid JPEG!");
  stream_ += 2;

  bool huffman_seen = false;
  bool quantiser_seen = false;
  while (stream_ < stream_end_) {
    // Fill bytes: any run of 0xFF before the code.
    while (stream_ < stream_end_ && *stream_ == 0xFF) ++stream_;
    // Fill bytes that run to the end stop the walk, and the table checks below then decide the
    // result.
    if (stream_ >= stream_end_) break;
    const uint8_t code = *stream_++;
    const uint32_t segment = SegmentLength();
    if (segment == 0) return false;

    // The scan header ends the walk; skipping it leaves stream_ at the first byte of entropy-coded
    // data.
    if (code == SOS) {
      if (!ParseSOS()) return false;
      stream_ += segment;
      break;
    }
    switch (code) {
      case DQT:
        // A DQT segment that fails does not stop the walk; only one that parses counts as seen.
        // DRI's result is not checked.
        if (ParseDQT()) quantiser_seen = true;
        break;
      case DRI:
        ParseDRI();
        break;
      case SOF:
        if (!ParseSOF()) return false;
        break;
      case DHT:
        if (!ParseDHT()) return false;
        huffman_seen = true;
        break;
      default:  // application data, comments, other frame types
        break;
    }
    stream_ += segment;
  }

  if (!huffman_seen) return fail("didn't find any Huffman table!");
  if (!quantiser_seen) return fail("didn't find any quantization table!");
  return ParseEOI();
}

bool hxJpegStreamParser::ParseSOI() {
  if (stream_ == nullptr) return false;
  for (const uint8_t* p = stream_; p + 1 < stream_end_; ++p) {
    if (p[0] == 0xFF && p[1] == SOI) {
      stream_ = p + 2;
      return true;
    }
  }
  return false;
}

bool hxJpegStreamParser::ParseSOF() {
  if (stream_ == nullptr) return false;
  const uint32_t length = SegmentLength();
  if (length == 0) return false;
  // Eight bytes cover length(2), precision(1), height(2), width(2) and component count(1).
  if (length < 8) return fail("JPEG frame header is too short!");
  auto& picture = jpeg_stream_parameters_.picture_parameter_buffer;
  picture.picture_height = static_cast<uint16_t>(be16(stream_ + 3));
  picture.picture_width = static_cast<uint16_t>(be16(stream_ + 5));
  const uint32_t count = stream_[7];
  picture.num_components = static_cast<uint8_t>(count);
  if (count > 3) return fail("invalid number of JPEG components!");
  // Each component takes 3 bytes, so three components need 17.
  if (length < 8 + 3 * count) return fail("JPEG frame header is too short!");

  const uint8_t* p = stream_ + 8;
  for (uint32_t i = 0; i < count; ++i, p += 3) {
    auto& c = picture.components[i];
    c.component_id = p[0];
    // The high nibble is the horizontal factor and the low nibble the vertical one.
    c.h_sampling_factor = p[1] >> 4;
    c.v_sampling_factor = p[1] & 0x0F;
    c.quantiser_table_selector = p[2];
    if (c.quantiser_table_selector > 3) return fail("invalid number of the quantization table!");
  }

  // MCUs of the first component's sampling; a factor of 0 gives 0.
  const uint32_t h = picture.components[0].h_sampling_factor;
  const uint32_t v = picture.components[0].v_sampling_factor;
  // Rounds up to whole MCUs: width 100 with h=2 gives (100+15)/16 = 7, and height 75 with v=2
  // gives 5, so 35 MCUs.
  const uint32_t across = h == 0 ? 0 : (picture.picture_width + 8 * h - 1) / (8 * h);
  const uint32_t down = v == 0 ? 0 : (picture.picture_height + 8 * v - 1) / (8 * v);
  jpeg_stream_parameters_.slice_parameter_buffer.num_mcus = across * down;
  return true;
}

bool hxJpegStreamParser::ParseDQT() {
  if (stream_ == nullptr) return false;
  const uint32_t length = SegmentLength();
  if (length == 0) return false;
  auto& matrix = jpeg_stream_parameters_.quantization_matrix_buffer;
  // After the length come repeated tables, each one selector byte and then 64 entries.
  const uint8_t* p = stream_ + 2;
  const uint8_t* end = stream_ + length;
  while (p < end) {
    const uint8_t spec = *p++;
    // A selector above 15 has a nonzero precision nibble; 4 to 15 are 8-bit tables with an id
    // above 3.
    if (spec > 15) return fail("16 bits quantization table is not supported!");
    if (spec > 3) return fail("invalid number of quantization table!");
    if (end - p < 64) return fail("JPEG quantization table runs past its segment!");
    std::memcpy(matrix.quantiser_table[spec], p, 64);
    matrix.load_quantiser_table[spec] = 1;
    p += 64;
  }
  return true;
}

bool hxJpegStreamParser::ParseDHT() {
  if (stream_ == nullptr) return false;
  const uint32_t length = SegmentLength();
  if (length == 0) return false;
  auto& huffman = jpeg_stream_parameters_.huffman_table_buffer;
  const uint8_t* p = stream_ + 2;
  const uint8_t* end = stream_ + length;
  while (p < end) {
    // 17 bytes are the selector plus the 16 code-length counts.
    if (end - p < 17) return fail("JPEG Huffman table runs past its segment!");
    const uint8_t spec = *p++;
    const uint32_t index = spec & 0x0F;
    // The low nibble is the slot and a nonzero high nibble marks an AC table.
    const bool ac = (spec >> 4) != 0;
    if (index > 1) return fail("invlaid number of Huffman table!");
    uint32_t values = 0;
    // The 16 counts add up to the number of symbol bytes that follow.
    for (int i = 0; i < 16; ++i) values += p[i];
    if (ac && values > 162) return fail("invalid AC Huffman table!");
    if (!ac && values > 12) return fail("invlaid DC Huffman table!");
    // A DC table with 12 values needs 28 bytes after the selector.
    if (static_cast<uint32_t>(end - p) < 16 + values) return fail("JPEG Huffman table runs past its segment!");
    auto& table = huffman.huffman_table[index];
    // The DC and AC tables of one index share a slot and one load flag.
    std::memcpy(ac ? table.num_ac_codes : table.num_dc_codes, p, 16);
    std::memcpy(ac ? table.ac_values : table.dc_values, p + 16, values);
    huffman.load_huffman_table[index] = 1;
    p += 16 + values;
  }
  return true;
}

bool hxJpegStreamParser::ParseDRI() {
  if (stream_ == nullptr) return false;
  const uint32_t length = SegmentLength();
  if (length == 0) return false;
  // The length bytes plus a 16-bit interval make 4 bytes.
  if (length != 4) {
    std::printf("invalid size for DRI marker");
    return false;
  }
  jpeg_stream_parameters_.slice_parameter_buffer.restart_interval = static_cast<uint16_t>(be16(stream_ + 2));
  return true;
}

bool hxJpegStreamParser::ParseSOS() {
  if (stream_ == nullptr) return false;
  const uint32_t length = SegmentLength();
  if (length == 0) return false;
  if (length < 3) return fail("JPEG scan header is too short!");
  auto& slice = jpeg_stream_parameters_.slice_parameter_buffer;
  const auto& frame = jpeg_stream_parameters_.picture_parameter_buffer;
  // Byte 2 is the component count, and each component then takes 2 bytes.
  const uint32_t count = stream_[2];
  if (count > 3) return fail("invalid number of component!");
  if (length < 3 + 2 * count) return fail("JPEG scan header is too short!");
  slice.num_components = static_cast<uint8_t>(count);

  const uint8_t* p = stream_ + 3;
  for (uint32_t i = 0; i < count; ++i, p += 2) {
    auto& c = slice.components[i];
    c.component_selector = p[0];
    c.dc_table_selector = p[1] >> 4;
    c.ac_table_selector = p[1] & 0x0F;
    if (c.ac_table_selector > 3) return fail("invalid number of AC Huffman table!");
    if (c.dc_table_selector > 3) return fail("invalid number of DC Huffman table!");
    // The i-th scan component must name the i-th frame component, so the scan keeps the frame's
    // order.
    if (c.component_selector != frame.components[i].component_id)
      return fail("component id mismatch between SOS and SOF marker!");
  }
  return true;
}

bool hxJpegStreamParser::ParseEOI() {
  if (stream_ == nullptr) return false;
  auto& slice = jpeg_stream_parameters_.slice_parameter_buffer;
  // The data starts right after the scan header.
  jpeg_stream_parameters_.slice_data_buffer = stream_;
  if (stream_ >= stream_end_) {
    slice.slice_data_size = 0;
    return true;
  }
  // Finds the first 0xFF 0xD9; other 0xFF pairs stay inside the data.
  const uint8_t* p = stream_;
  while (p + 1 < stream_end_ && !(p[0] == 0xFF && p[1] == EOI)) ++p;
  if (p + 1 >= stream_end_) p = stream_end_;  // no EOI: the whole remainder
  // The size leaves out the EOI marker itself.
  slice.slice_data_size = static_cast<uint32_t>(p - stream_);
  return true;
}
