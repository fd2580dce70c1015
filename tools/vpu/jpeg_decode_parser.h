// hxJpegStreamParser: reads the marker segments of a baseline JPEG image in
// memory and fills the runtime's JPEG picture-parameter record (picture size
// and components, quantisation and Huffman tables, the scan's selectors, the
// restart interval, the MCU count and where the entropy-coded data lies).
//
// A pure function of (bytes, length): every read is bounded by the image, so
// any input, however damaged, ends in true or false. The parser never owns
// the image; the record points into it.
#pragma once

#include <cstdint>

#include "hx/hx_jpeg.h"

using hxJpegStreamParameters = hxVPUDJpegPicParam;

// Marker codes (the byte after 0xFF).
enum hxJpegMarkers : uint8_t {
  SOF = 0xC0,  // baseline frame
  DHT = 0xC4,
  SOI = 0xD8,
  EOI = 0xD9,
  SOS = 0xDA,
  DQT = 0xDB,
  DRI = 0xDD,
};

class hxJpegStreamParser {
 public:
  hxJpegStreamParser();
  ~hxJpegStreamParser() = default;

  // Parses a whole image; true when the record is complete. On false the
  // record holds whatever was filled before the failure and must not be used.
  bool ParseJpegStream(const uint8_t* stream, uint32_t length);
  const hxJpegStreamParameters* GetJpegStreamParameters() const { return &jpeg_stream_parameters_; }

 private:
  // Each step works at stream_; all but ParseSOI and ParseEOI expect it at
  // the segment's two length bytes and leave it there.
  bool ParseSOI();
  bool ParseSOF();
  bool ParseDQT();
  bool ParseSOS();
  bool ParseDHT();
  bool ParseDRI();
  bool ParseEOI();
  // The length of the segment at stream_ when it is at least 2 and the
  // segment lies inside the image; otherwise prints why and gives 0.
  uint32_t SegmentLength() const;

  const uint8_t* stream_;
  const uint8_t* stream_end_;
  uint32_t stream_length_;
  hxJpegStreamParameters jpeg_stream_parameters_;
};
