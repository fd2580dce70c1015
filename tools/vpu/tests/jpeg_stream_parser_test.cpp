// The JPEG stream parser against libjpeg-turbo's own header parse of the
// same bytes, hand-made segments for each message, and a bounded mutation
// loop over truncated and corrupted images (run under ASan by test-asan).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "jpeg_decode_parser.h"
#include "jpeg_samples.h"
#include "testkit/capture.h"
#include "testkit/media.h"

namespace {

// Position in natural (row-major) order of the k-th coefficient in zigzag
// order, the order DQT stores its 64 entries in.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Parses with stdout captured; returns the result and the printed text.
bool parse(hxJpegStreamParser& parser, const std::vector<uint8_t>& bytes, std::string* printed = nullptr) {
  // An exact-size heap copy, so that ASan sees any read past the end.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
  // Only copy when there is data; the one-byte allocation above keeps the pointer non-null for an
  // empty image, so the parser is handed a real, zero-length buffer.
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  // The parser reports problems by printing to stdout, so the capture has to be in place before
  // the call for the expected messages to be compared.
  testkit::Capture capture(testkit::Stream::out);
  bool ok = parser.ParseJpegStream(copy, static_cast<uint32_t>(bytes.size()));
  // Flush so that text still sitting in the stdio buffer reaches the capture before it is read.
  std::fflush(stdout);
  std::string out = capture.text();
  if (printed) *printed = out;
  // On success the slice pointer and size must lie within [copy, copy + size]; this is checked
  // before the copy is freed, since the record points into it.
  if (ok) {  // the record must point inside the image
    const auto* p = parser.GetJpegStreamParameters();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(p->slice_data_buffer);
    EXPECT_GE(data, copy);
    EXPECT_LE(data + p->slice_parameter_buffer.slice_data_size, copy + bytes.size());
  }
  std::free(copy);
  return ok;
}

// Compares the parser's record with what libjpeg reads from the same bytes.
void expect_matches_libjpeg(const std::vector<uint8_t>& bytes, const hxJpegStreamParameters& got, bool has_eoi) {
  // libjpeg's default error manager is used, so a header it cannot read ends in its own error exit
  // rather than in a gtest failure.
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
  // After jpeg_read_header returns at the SOS marker, next_input_byte points just past the scan
  // header, i.e. at the first entropy-coded byte; the parser's slice pointer must land on the same
  // offset.
  const size_t scan_offset = cinfo.src->next_input_byte - bytes.data();

  const auto& pic = got.picture_parameter_buffer;
  EXPECT_EQ(pic.picture_width, cinfo.image_width);
  EXPECT_EQ(pic.picture_height, cinfo.image_height);
  ASSERT_EQ(pic.num_components, cinfo.num_components);
  for (int i = 0; i < cinfo.num_components; ++i) {
    SCOPED_TRACE("component " + std::to_string(i));
    const jpeg_component_info& c = cinfo.comp_info[i];
    EXPECT_EQ(pic.components[i].component_id, c.component_id);
    EXPECT_EQ(pic.components[i].h_sampling_factor, c.h_samp_factor);
    EXPECT_EQ(pic.components[i].v_sampling_factor, c.v_samp_factor);
    EXPECT_EQ(pic.components[i].quantiser_table_selector, c.quant_tbl_no);
  }
  const auto& q = got.quantization_matrix_buffer;
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE("quantisation table " + std::to_string(t));
    // The load flag is 1 exactly when libjpeg defined table t, so a table the image never declares
    // must be left unloaded by the parser.
    ASSERT_EQ(q.load_quantiser_table[t], cinfo.quant_tbl_ptrs[t] != nullptr ? 1 : 0);
    if (cinfo.quant_tbl_ptrs[t] == nullptr) continue;
    // libjpeg stores quantval in natural order, while the parser keeps the DQT's zigzag order, so
    // entry k is compared against natural position kZigzag[k] (for example k = 2 against position
    // 8).
    for (int k = 0; k < 64; ++k) EXPECT_EQ(q.quantiser_table[t][k], cinfo.quant_tbl_ptrs[t]->quantval[kZigzag[k]]);
  }
  const auto& hf = got.huffman_table_buffer;
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE("Huffman table " + std::to_string(t));
    const JHUFF_TBL* dc = cinfo.dc_huff_tbl_ptrs[t];
    const JHUFF_TBL* ac = cinfo.ac_huff_tbl_ptrs[t];
    // One load flag covers both classes of index t: it is set if either a DC or an AC table of
    // that index was defined.
    EXPECT_EQ(hf.load_huffman_table[t], (dc || ac) ? 1 : 0);
    const auto& table = hf.huffman_table[t];
    int dc_values = 0, ac_values = 0;
    for (int i = 0; i < 16; ++i) {
      // libjpeg's bits[] is indexed by code length 1..16 with bits[0] unused, hence the i + 1; a
      // table libjpeg lacks must have all-zero counts.
      EXPECT_EQ(table.num_dc_codes[i], dc ? dc->bits[i + 1] : 0);
      EXPECT_EQ(table.num_ac_codes[i], ac ? ac->bits[i + 1] : 0);
      dc_values += table.num_dc_codes[i];
      ac_values += table.num_ac_codes[i];
    }
    // The number of values to compare is the sum of the sixteen code counts, as a DHT stores
    // exactly that many values after its counts.
    for (int i = 0; i < dc_values; ++i) EXPECT_EQ(table.dc_values[i], dc->huffval[i]);
    for (int i = 0; i < ac_values; ++i) EXPECT_EQ(table.ac_values[i], ac->huffval[i]);
  }
  const auto& slice = got.slice_parameter_buffer;
  ASSERT_EQ(slice.num_components, cinfo.comps_in_scan);
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    EXPECT_EQ(slice.components[i].component_selector, cinfo.cur_comp_info[i]->component_id);
    EXPECT_EQ(slice.components[i].dc_table_selector, cinfo.cur_comp_info[i]->dc_tbl_no);
    EXPECT_EQ(slice.components[i].ac_table_selector, cinfo.cur_comp_info[i]->ac_tbl_no);
  }
  EXPECT_EQ(slice.restart_interval, cinfo.restart_interval);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(got.slice_data_buffer) - bytes.data(),
            static_cast<ptrdiff_t>(scan_offset));
  // The slice runs from the scan start to the end of the buffer, less the two EOI bytes when the
  // image ends with FF D9.
  EXPECT_EQ(slice.slice_data_size, bytes.size() - scan_offset - (has_eoi ? 2 : 0));

  // libjpeg sizes the scan in MCUs when decompression starts.
  jpeg_start_decompress(&cinfo);
  // For a 1920x1080 4:2:0 image the MCU is 16x16, giving 120 per row and ceil(1080/16) = 68 rows,
  // so 8160.
  EXPECT_EQ(slice.num_mcus, cinfo.MCUs_per_row * cinfo.MCU_rows_in_scan);
  // Decompression was started but no scanlines were read, so it is aborted before the object is
  // destroyed.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

// Parses bytes that are already owned by the caller (the record points into them).
bool parse_in_place(hxJpegStreamParser& parser, const std::vector<uint8_t>& bytes) {
  // Unlike parse(), no copy is made: the record points into the caller's vector, which must
  // outlive any use of it, and any printed text counts as a failure.
  testkit::Capture capture(testkit::Stream::out);
  bool ok = parser.ParseJpegStream(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::string out = capture.text();
  EXPECT_EQ(out, "");
  return ok;
}

// Each row builds an image with make_jpeg and checks every field the parser records against
// libjpeg's parse of the same bytes.
TEST(JpegStreamParser, MatchesLibjpegHeaderParse) {
  struct Row {
    const char* label;
    JpegSample sample;
    bool strip_eoi;
  };
  const Row rows[] = {
      {"grey", {.width = 97, .height = 61, .components = 1}, false},
      {"4:2:0", {.width = 640, .height = 480, .h = 2, .v = 2}, false},
      {"4:2:2", {.width = 320, .height = 240, .h = 2, .v = 1}, false},
      {"4:4:4", {.width = 203, .height = 117, .h = 1, .v = 1}, false},
      {"1920x1080 4:2:0: 8160 MCUs", {.width = 1920, .height = 1080, .h = 2, .v = 2}, false},
      {"large MCU count 4:4:4", {.width = 4000, .height = 3000, .h = 1, .v = 1, .quality = 50}, false},
      {"restart interval", {.width = 256, .height = 128, .h = 2, .v = 2, .restart_interval = 3}, false},
      {"no EOI", {.width = 128, .height = 96, .h = 2, .v = 2}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<uint8_t> bytes = make_jpeg(r.sample);
    // Dropping the last two bytes removes the FF D9 marker, so the scan runs to the end of the
    // buffer.
    if (r.strip_eoi) bytes.resize(bytes.size() - 2);
    hxJpegStreamParser parser;
    ASSERT_TRUE(parse_in_place(parser, bytes));
    expect_matches_libjpeg(bytes, *parser.GetJpegStreamParameters(), !r.strip_eoi);
  }
  hxJpegStreamParser parser;
  ASSERT_TRUE(parse_in_place(parser, make_jpeg({.width = 1920, .height = 1080, .h = 2, .v = 2})));
  // A direct check of the 8160 traced in expect_matches_libjpeg, independent of libjpeg's own MCU
  // arithmetic.
  EXPECT_EQ(parser.GetJpegStreamParameters()->slice_parameter_buffer.num_mcus, 120u * 68u);
}

TEST(JpegStreamParser, ShippedTestPictures) {
  TESTKIT_REQUIRE_MEDIA();
  for (const char* name : {"p420.jpg", "p422.jpg", "p444.jpg", "grey.jpg"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = testkit::read_file(testkit::media(std::string("jpeg/") + name));
    ASSERT_FALSE(bytes.empty());
    hxJpegStreamParser parser;
    ASSERT_TRUE(parse_in_place(parser, bytes));
    // Whether the file ends in FF D9 decides if two bytes are taken off the expected slice size.
    const bool eoi = bytes.size() >= 2 && bytes[bytes.size() - 2] == 0xFF && bytes.back() == 0xD9;
    expect_matches_libjpeg(bytes, *parser.GetJpegStreamParameters(), eoi);
  }
  std::vector<uint8_t> progressive = testkit::read_file(testkit::media("jpeg/progressive.jpg"));
  ASSERT_FALSE(progressive.empty());
  hxJpegStreamParser parser;
  std::string printed;
  // The progressive file is rejected with the same message the synthetic progressive image
  // produces in the next test.
  EXPECT_FALSE(parse(parser, progressive, &printed));
  EXPECT_EQ(printed, "component id mismatch between SOS and SOF marker!\n");
}

// The parser does not take a progressive frame header, so the frame fields stay zero and the first
// scan then names a component no frame declared.
TEST(JpegStreamParser, ProgressiveFrameIsSkippedAndTheScanMismatches) {
  std::vector<uint8_t> bytes = make_jpeg({.width = 64, .height = 64, .progressive = true});
  hxJpegStreamParser parser;
  std::string printed;
  EXPECT_FALSE(parse(parser, bytes, &printed));
  EXPECT_EQ(printed, "component id mismatch between SOS and SOF marker!\n");
  EXPECT_EQ(parser.GetJpegStreamParameters()->picture_parameter_buffer.picture_width, 0);
  EXPECT_EQ(parser.GetJpegStreamParameters()->picture_parameter_buffer.num_components, 0);
}

// Builders for hand-made images.
std::vector<uint8_t> segment(uint8_t code, std::vector<uint8_t> body) {
  // The length field is big-endian and counts its own two bytes, so a three-byte body gives length
  // 5.
  const size_t length = body.size() + 2;
  std::vector<uint8_t> s = {0xFF, code, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  s.insert(s.end(), body.begin(), body.end());
  return s;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A DQT entry is a spec byte (precision in the high nibble, index in the low one) followed by 64
// one-byte values; spec 0x10 marks 16-bit precision and 0x04 index 4.
std::vector<uint8_t> dqt_table(uint8_t spec, uint8_t fill) {
  std::vector<uint8_t> t(65, fill);
  t[0] = spec;
  return t;
}
// A DHT entry is a spec byte (class in the high nibble, 0 for DC and 1 for AC, index in the low
// one), sixteen code counts by length, then the values.
std::vector<uint8_t> dht_table(uint8_t spec, int values) {
  std::vector<uint8_t> t(17, 0);
  t[0] = spec;
  t[1] = static_cast<uint8_t>(values);  // all codes of length 1 (shape is not checked)
  for (int i = 0; i < values; ++i) t.push_back(static_cast<uint8_t>(i));
  return t;
}
const std::vector<uint8_t> kSoi = {0xFF, 0xD8};
const std::vector<uint8_t> kEoi = {0xFF, 0xD9};
// The SOF body is precision 8, height and width big-endian, the component count, then three bytes
// per component: id, HV sampling nibbles, quantiser selector.
std::vector<uint8_t> sof(uint8_t count, std::vector<uint8_t> comps, uint16_t w = 16, uint16_t h = 16) {
  std::vector<uint8_t> body = {8,
                               static_cast<uint8_t>(h >> 8),
                               static_cast<uint8_t>(h),
                               static_cast<uint8_t>(w >> 8),
                               static_cast<uint8_t>(w),
                               count};
  body.insert(body.end(), comps.begin(), comps.end());
  return segment(0xC0, body);
}
// The SOS body is the count, two bytes per component (selector, then DC table << 4 | AC table),
// then spectral range 0..63 and zero approximation, as for a baseline scan.
std::vector<uint8_t> sos(uint8_t count, std::vector<uint8_t> comps) {
  std::vector<uint8_t> body = {count};
  body.insert(body.end(), comps.begin(), comps.end());
  body.insert(body.end(), {0, 63, 0});
  return segment(0xDA, body);
}
std::vector<uint8_t> tables() {
  // One 8-bit quantiser table 0 of ones, plus DC table 0 with 12 values and AC table 0 with 162;
  // the rows below show 13 DC and 163 AC values are refused.
  return cat({segment(0xDB, dqt_table(0, 1)), segment(0xC4, cat({dht_table(0x00, 12), dht_table(0x10, 162)}))});
}
std::vector<uint8_t> grey_frame() { return sof(1, {1, 0x11, 0}); }
std::vector<uint8_t> grey_scan() { return sos(1, {1, 0x00}); }
// Contains a stuffed FF 00 pair, so scan data with a 0xFF byte must not be taken for a marker.
const std::vector<uint8_t> kData = {0x12, 0x34, 0xFF, 0x00, 0x56};

TEST(JpegStreamParser, HandMadeSegments) {
  struct Row {
    const char* label;
    std::vector<uint8_t> bytes;
    bool ok;
    std::string printed;
  };
  // A three-byte body makes the DRI length 5 rather than the 4 that holds a two-byte interval.
  const std::vector<uint8_t> long_dri = segment(0xDD, {0, 4, 0});
  // Expected texts are matched byte for byte, including spelling and the DRI line that has no
  // newline; where a bad table is skipped, the later missing-table check prints a second line.
  const Row rows[] = {
      {"minimal grey image", cat({kSoi, tables(), grey_frame(), grey_scan(), kData, kEoi}), true, ""},
      {"fill bytes before markers", cat({kSoi, {0xFF, 0xFF}, tables(), {0xFF}, grey_frame(), grey_scan(), kData}), true,
       ""},
      {"not starting with SOI", cat({{0xFF, 0xD9}, tables()}), false, "Invalid JPEG!\n"},
      {"empty image", {}, false, "Invalid JPEG!\n"},
      {"one byte", {0xFF}, false, "Invalid JPEG!\n"},
      {"SOI only", kSoi, false, "didn't find any Huffman table!\n"},
      {"no quantisation table", cat({kSoi, segment(0xC4, dht_table(0, 1)), grey_frame(), grey_scan(), kData}), false,
       "didn't find any quantization table!\n"},
      {"empty DQT and DHT segments count", cat({kSoi, segment(0xDB, {}), segment(0xC4, {}), sos(1, {0, 0}), kData}),
       true, ""},
      {"four frame components", cat({kSoi, tables(), sof(4, {1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0})}), false,
       "invalid number of JPEG components!\n"},
      {"quantiser selector 4", cat({kSoi, tables(), sof(1, {1, 0x11, 4})}), false,
       "invalid number of the quantization table!\n"},
      {"16-bit DQT is not counted", cat({kSoi, segment(0xDB, dqt_table(0x10, 1)), segment(0xC4, dht_table(0, 1))}),
       false, "16 bits quantization table is not supported!\ndidn't find any quantization table!\n"},
      {"DQT index 4", cat({kSoi, segment(0xDB, dqt_table(0x04, 1)), segment(0xC4, dht_table(0, 1))}), false,
       "invalid number of quantization table!\ndidn't find any quantization table!\n"},
      {"Huffman index 2", cat({kSoi, tables(), segment(0xC4, dht_table(0x02, 1))}), false,
       "invlaid number of Huffman table!\n"},
      {"163 AC values", cat({kSoi, segment(0xC4, dht_table(0x10, 163))}), false, "invalid AC Huffman table!\n"},
      {"13 DC values", cat({kSoi, segment(0xC4, dht_table(0x00, 13))}), false, "invlaid DC Huffman table!\n"},
      {"DRI of length 5 is reported and ignored",
       cat({kSoi, tables(), long_dri, grey_frame(), grey_scan(), kData, kEoi}), true, "invalid size for DRI marker"},
      {"four scan components", cat({kSoi, tables(), grey_frame(), sos(4, {1, 0, 2, 0, 3, 0, 4, 0})}), false,
       "invalid number of component!\n"},
      {"AC selector 4", cat({kSoi, tables(), grey_frame(), sos(1, {1, 0x04})}), false,
       "invalid number of AC Huffman table!\n"},
      {"DC selector 4", cat({kSoi, tables(), grey_frame(), sos(1, {1, 0x40})}), false,
       "invalid number of DC Huffman table!\n"},
      {"scan names another component", cat({kSoi, tables(), grey_frame(), sos(1, {2, 0x00})}), false,
       "component id mismatch between SOS and SOF marker!\n"},
      // Lengths that do not fit: each read is bounded and the parse fails.
      {"segment length below 2", cat({kSoi, tables(), {0xFF, 0xE0, 0x00, 0x01}, grey_frame()}), false,
       "invalid JPEG segment length!\n"},
      {"segment past the end", cat({kSoi, tables(), {0xFF, 0xE0, 0x10, 0x00, 1, 2, 3}}), false,
       "JPEG segment runs past the end of the image!\n"},
      {"length bytes cut off", cat({kSoi, tables(), {0xFF, 0xDB, 0x00}}), false,
       "JPEG segment runs past the end of the image!\n"},
      {"DQT table cut inside its segment", cat({kSoi, segment(0xDB, {0x00, 1, 2, 3}), segment(0xC4, dht_table(0, 1))}),
       false, "JPEG quantization table runs past its segment!\ndidn't find any quantization table!\n"},
      {"DHT values past its segment",
       cat({kSoi, segment(0xC4, {0x00, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}), false,
       "JPEG Huffman table runs past its segment!\n"},
      {"DHT counts cut", cat({kSoi, segment(0xC4, {0x00, 1, 1})}), false,
       "JPEG Huffman table runs past its segment!\n"},
      {"SOF shorter than its components", cat({kSoi, tables(), segment(0xC0, {8, 0, 16, 0, 16, 3, 1, 0x11, 0})}), false,
       "JPEG frame header is too short!\n"},
      {"SOS shorter than its components", cat({kSoi, tables(), grey_frame(), segment(0xDA, {3, 1, 0})}), false,
       "JPEG scan header is too short!\n"},
  };
  // Each row gets a fresh parser so no state carries over between images.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    hxJpegStreamParser parser;
    std::string printed;
    EXPECT_EQ(parse(parser, r.bytes, &printed), r.ok);
    EXPECT_EQ(printed, r.printed);
  }
  hxJpegStreamParser parser;
  // A null image with a nonzero length is refused.
  EXPECT_FALSE(parser.ParseJpegStream(nullptr, 10));
}

// Three components with the first sampled 2x2 make a 16x16 MCU, so 1920x1080 again gives 8160
// MCUs.
TEST(JpegStreamParser, RecordOfHandMadeImage) {
  // Two 8-bit tables in one DQT, a restart interval, and a scan without EOI.
  const std::vector<uint8_t> bytes =
      cat({kSoi, segment(0xDB, cat({dqt_table(0, 7), dqt_table(1, 9)})), segment(0xDD, {0, 5}),
           segment(0xC4, cat({dht_table(0x00, 3), dht_table(0x11, 4)})),
           sof(3, {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}, 1920, 1080), sos(3, {1, 0x00, 2, 0x11, 3, 0x11}), kData});
  hxJpegStreamParser parser;
  ASSERT_TRUE(parse_in_place(parser, bytes));
  const auto* p = parser.GetJpegStreamParameters();
  // Only tables 0 and 1 were defined, so only their load flags may be set.
  const uint8_t load[4] = {1, 1, 0, 0};
  EXPECT_EQ(std::memcmp(p->quantization_matrix_buffer.load_quantiser_table, load, 4), 0);
  // The last zigzag entry of table 1 carries the fill value 9.
  EXPECT_EQ(p->quantization_matrix_buffer.quantiser_table[1][63], 9);
  EXPECT_EQ(p->slice_parameter_buffer.restart_interval, 5);
  EXPECT_EQ(p->huffman_table_buffer.load_huffman_table[0], 1);
  EXPECT_EQ(p->huffman_table_buffer.load_huffman_table[1], 1);
  EXPECT_EQ(p->huffman_table_buffer.huffman_table[1].num_ac_codes[0], 4);
  EXPECT_EQ(p->huffman_table_buffer.huffman_table[1].ac_values[3], 3);
  EXPECT_EQ(p->slice_parameter_buffer.num_mcus, 8160u);
  EXPECT_EQ(p->slice_parameter_buffer.components[2].component_selector, 3);
  EXPECT_EQ(p->slice_parameter_buffer.components[2].dc_table_selector, 1);
  // With no EOI the slice is exactly the trailing kData: it starts kData.size() bytes before the
  // end and is 5 bytes long.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p->slice_data_buffer), bytes.data() + bytes.size() - kData.size());
  EXPECT_EQ(p->slice_parameter_buffer.slice_data_size, kData.size());
  // A second parse starts from a zeroed record.
  ASSERT_TRUE(parse_in_place(parser, cat({kSoi, tables(), grey_frame(), grey_scan(), kData, kEoi})));
  // p is read again after the second parse; an interval of 0 and table 1 unloaded show nothing
  // from the first image survived.
  EXPECT_EQ(p->slice_parameter_buffer.restart_interval, 0);
  EXPECT_EQ(p->quantization_matrix_buffer.load_quantiser_table[1], 0);
}

// Truncations at every length and seeded random corruptions of real images:
// the parser must end every one (true or false) without reading outside.
TEST(JpegStreamParser, MutationLoopStaysInBounds) {
  // Progressive and restart-interval images are among the seeds, so error paths inside and after
  // the frame header are reached.
  const std::vector<std::vector<uint8_t>> seeds = {
      make_jpeg({.width = 48, .height = 32, .h = 2, .v = 2, .restart_interval = 2}),
      make_jpeg({.width = 40, .height = 24, .components = 1}),
      make_jpeg({.width = 32, .height = 32, .progressive = true}),
      cat({kSoi, tables(), grey_frame(), grey_scan(), kData, kEoi}),
  };
  int accepted = 0, runs = 0;
  for (const auto& seed : seeds) {
    // Every prefix from zero bytes up to the whole image is parsed, so each possible cut point
    // inside a length or count is tried.
    for (size_t n = 0; n <= seed.size(); ++n) {
      hxJpegStreamParser parser;
      accepted += parse(parser, std::vector<uint8_t>(seed.begin(), seed.begin() + n));
      ++runs;
    }
  }
  // A fixed seed makes every run see the same mutations, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int i = 0; i < 6000; ++i) {
    std::vector<uint8_t> bytes = seeds[i % seeds.size()];
    // Each image gets between one and eight edits.
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // Bias the edits towards the header, where the lengths and counts are.
      const size_t span = std::min<size_t>(bytes.size(), rng() % 2 ? 700 : bytes.size());
      const size_t at = rng() % span;
      // The edits are: replace a byte, flip one bit, write 0xFF to forge marker prefixes, or
      // truncate just after the position; a later edit draws from the shortened size, so the index
      // stays valid.
      switch (rng() % 4) {
        case 0:
          bytes[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2:
          bytes[at] = 0xFF;
          break;
        default:
          bytes.resize(at + 1);
          break;
      }
    }
    hxJpegStreamParser parser;
    accepted += parse(parser, bytes);
    ++runs;
    // Stop at the first failure so that one out-of-bounds read does not flood the log with
    // thousands of repeats.
    if (HasFailure()) break;
  }
  // Both outcomes must occur, which shows the mutations reach both the accepting and the rejecting
  // paths.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, runs);
}

}  // namespace
