// The pictures a packet owes: H.264 and HEVC NAL units (Annex B and with
// lengths), HEVC's RASL pictures, AV1 temporal units, discarded packets.
#include "avshared/owed_pictures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using avshared::OwedPictures;
using avshared::StreamCodec;
using Bytes = std::vector<uint8_t>;

// NAL units as an Annex B byte stream, or each with a 4-byte length.
Bytes AnnexB(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}
Bytes Lengths(const std::vector<Bytes>& units, int size = 4) {
  Bytes out;
  for (const Bytes& u : units) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// H.264 units: header byte (nal_ref_idc 3) and a little payload.
Bytes H264(int type) { return {static_cast<uint8_t>(0x60 | type), 0x88, 0x84}; }
// HEVC units: two header bytes (layer 0, temporal id 1), then for pictures
// the first-slice flag.
Bytes Hevc(int type, bool first_slice = true) {
  return {static_cast<uint8_t>(type << 1), 0x01, static_cast<uint8_t>(first_slice ? 0xAF : 0x2F), 0x10};
}

int OwedBy(OwedPictures& rule, const Bytes& packet, bool discard = false) {
  return rule.owed(packet.data(), packet.size(), discard);
}

TEST(OwedPictures, H264PacketsOweAPictureWhenTheyHoldASlice) {
  const Bytes avcc = {1, 0x64, 0, 0x1F, 0xFF, 0xE1};   // 4-byte lengths
  const Bytes avcc2 = {1, 0x64, 0, 0x1F, 0xFD, 0xE1};  // 2-byte lengths
  struct Row {
    const char* label;
    Bytes packet;
    const Bytes* extradata;
    int owed;
  } rows[] = {
      {"IDR with its parameter sets", AnnexB({H264(7), H264(8), H264(6), H264(5)}), nullptr, 1},
      {"non-IDR slice, 3-byte start code", {0, 0, 1, 0x41, 0x9A, 0x02}, nullptr, 1},
      {"parameter sets only", AnnexB({H264(7), H264(8)}), nullptr, 0},
      {"end of sequence and of stream", AnnexB({H264(10), H264(11)}), nullptr, 0},
      {"access unit delimiter and SEI", AnnexB({H264(9), H264(6)}), nullptr, 0},
      {"slice with lengths (avcC)", Lengths({H264(6), H264(1)}), &avcc, 1},
      {"SEI with lengths (avcC)", Lengths({H264(6)}), &avcc, 0},
      {"slice with 2-byte lengths", Lengths({H264(9), H264(5)}, 2), &avcc2, 1},
      {"end of stream with 2-byte lengths", Lengths({H264(11)}, 2), &avcc2, 0},
      {"Annex B although the record says lengths", AnnexB({H264(12)}), &avcc, 0},
      {"Annex B slice although the record says lengths", AnnexB({H264(9), H264(1)}), &avcc, 1},
      {"a first unit of 300 bytes: its length reads as a start code", Lengths({Bytes(300, 0x06), H264(1)}), &avcc, 1},
      {"an SEI of 300 bytes with lengths", Lengths({Bytes(300, 0x06)}), &avcc, 0},
      {"a length past the end", {0, 0, 0, 9, 0x65, 0x88}, &avcc, 1},
      {"the forbidden bit", AnnexB({{0xE6, 0x01}}), nullptr, 1},
      {"no unit", {0, 0, 0, 0}, nullptr, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    OwedPictures rule(StreamCodec::kH264, r.extradata ? r.extradata->data() : nullptr,
                      r.extradata ? r.extradata->size() : 0);
    EXPECT_EQ(OwedBy(rule, r.packet), r.owed);
    EXPECT_EQ(OwedBy(rule, r.packet, true), 0) << "a discarded packet owes nothing";
  }
}

// A stream of HEVC packets: the pictures each owes, in order.
TEST(OwedPictures, HevcRaslPicturesOfACraThatBeginsASequenceAreNotOwed) {
  enum {
    TRAIL_R = 1,
    RASL_N = 8,
    RASL_R = 9,
    RADL_N = 6,
    BLA_W_LP = 16,
    IDR_W_RADL = 19,
    CRA = 21,
    EOS = 36,
    EOB = 37,
    VPS = 32,
    RSV_VCL_N10 = 10,
    RSV_IRAP_22 = 22
  };
  struct Packet {
    Bytes data;
    int owed;
  };
  struct Row {
    const char* label;
    std::vector<Packet> stream;
  } rows[] = {
      {"a CRA that begins the stream",
       {{AnnexB({Hevc(VPS), Hevc(CRA)}), 1},
        {AnnexB({Hevc(RASL_N)}), 0},
        {AnnexB({Hevc(RASL_R)}), 0},
        {AnnexB({Hevc(RADL_N)}), 1},
        {AnnexB({Hevc(TRAIL_R)}), 1},
        // The next CRA's leading pictures are decodable.
        {AnnexB({Hevc(CRA)}), 1},
        {AnnexB({Hevc(RASL_N)}), 1}}},
      {"a CRA after an end of sequence",
       {{AnnexB({Hevc(IDR_W_RADL)}), 1},
        {AnnexB({Hevc(TRAIL_R)}), 1},
        {AnnexB({Hevc(EOS)}), 0},
        {AnnexB({Hevc(CRA)}), 1},
        {AnnexB({Hevc(RASL_R)}), 0},
        {AnnexB({Hevc(EOB)}), 0},
        {AnnexB({Hevc(CRA)}), 1},
        {AnnexB({Hevc(RASL_N)}), 0}}},
      {"a CRA after an IDR, and a BLA",
       {{AnnexB({Hevc(IDR_W_RADL)}), 1},
        {AnnexB({Hevc(CRA)}), 1},
        {AnnexB({Hevc(RASL_N)}), 1},
        {AnnexB({Hevc(BLA_W_LP)}), 1},
        {AnnexB({Hevc(RASL_N)}), 0},
        {AnnexB({Hevc(TRAIL_R)}), 1}}},
      {"RASL before any IRAP, reserved types, slices after the first",
       {{AnnexB({Hevc(RASL_N)}), 0},
        {AnnexB({Hevc(TRAIL_R)}), 1},
        {AnnexB({Hevc(RSV_VCL_N10)}), 0},
        {AnnexB({Hevc(RSV_IRAP_22)}), 0},
        {AnnexB({Hevc(TRAIL_R, false)}), 0},
        {AnnexB({Hevc(VPS), Hevc(IDR_W_RADL), Hevc(IDR_W_RADL, false)}), 1}}},
      {"the end units after the last picture", {{AnnexB({Hevc(IDR_W_RADL)}), 1}, {AnnexB({Hevc(EOS), Hevc(EOB)}), 0}}},
      {"units with lengths",
       {{Lengths({Hevc(VPS), Hevc(CRA)}), 1}, {Lengths({Hevc(RASL_N)}), 0}, {Lengths({Hevc(TRAIL_R)}), 1}}},
      {"unreadable data", {{AnnexB({{0x80, 0x01, 0x80}}), 1}, {AnnexB({{0x02}}), 1}, {{1, 2, 3}, 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    OwedPictures rule(StreamCodec::kHevc, nullptr, 0);
    int k = 0;
    for (const Packet& p : r.stream) {
      SCOPED_TRACE("packet " + std::to_string(k++));
      EXPECT_EQ(OwedBy(rule, p.data), p.owed);
    }
  }
  // A restart begins a sequence again; units of another layer are not this
  // decoder's pictures.
  OwedPictures rule(StreamCodec::kHevc, nullptr, 0);
  EXPECT_EQ(OwedBy(rule, AnnexB({Hevc(IDR_W_RADL)})), 1);
  EXPECT_EQ(OwedBy(rule, AnnexB({Hevc(CRA)})), 1);
  EXPECT_EQ(OwedBy(rule, AnnexB({Hevc(RASL_N)})), 1);
  rule.restart();
  EXPECT_EQ(OwedBy(rule, AnnexB({Hevc(CRA)})), 1);
  EXPECT_EQ(OwedBy(rule, AnnexB({Hevc(RASL_N)})), 0);
  EXPECT_EQ(OwedBy(rule, AnnexB({{static_cast<uint8_t>(TRAIL_R << 1), 0x09, 0x80}})), 0);
  // A discarded IDR picture (before an edit list's start) still begins the
  // sequence: the next CRA's RASL pictures are owed.
  OwedPictures trimmed(StreamCodec::kHevc, nullptr, 0);
  EXPECT_EQ(trimmed.owed(AnnexB({Hevc(IDR_W_RADL)}).data(), AnnexB({Hevc(IDR_W_RADL)}).size(), true), 0);
  EXPECT_EQ(OwedBy(trimmed, AnnexB({Hevc(CRA)})), 1);
  EXPECT_EQ(OwedBy(trimmed, AnnexB({Hevc(RASL_N)})), 1);
  // hvcC's lengths: 2 bytes.
  Bytes hvcc(23, 0);
  hvcc[0] = 1;
  hvcc[21] = 0x0D;
  OwedPictures two(StreamCodec::kHevc, hvcc.data(), hvcc.size());
  EXPECT_EQ(OwedBy(two, Lengths({Hevc(IDR_W_RADL)}, 2)), 1);
  EXPECT_EQ(OwedBy(two, Lengths({Hevc(EOS)}, 2)), 0);
}

// AV1 units (OBUs with their sizes) that show a picture, and those that do
// not; data that cannot be parsed counts as a picture due.
TEST(OwedPictures, Av1UnitsThatShowAPicture) {
  struct Case {
    const char* label;
    Bytes unit;
    bool shows;
  } cases[] = {
      {"a temporal delimiter only", {0x12, 0x00}, false},
      {"a shown key frame", {0x12, 0x00, 0x32, 0x01, 0x10}, true},
      {"a hidden frame", {0x12, 0x00, 0x32, 0x01, 0x20}, false},
      {"an existing frame shown by its header", {0x12, 0x00, 0x1A, 0x01, 0x80}, true},
      {"a hidden frame, then an existing one shown", {0x32, 0x01, 0x20, 0x1A, 0x01, 0x80}, true},
      {"a hidden frame in a redundant header's shape", {0x32, 0x01, 0x20, 0x3A, 0x01, 0x10}, false},
      {"a still picture's sequence", {0x0A, 0x01, 0x08, 0x32, 0x01, 0x00}, true},
      {"an extension byte before the size", {0x36, 0x00, 0x01, 0x10}, true},
      {"a two-byte size", {0x32, 0x81, 0x00, 0x20}, false},
      {"the forbidden bit", {0x80, 0x00}, true},
      {"a size past the end", {0x32, 0x05, 0x10}, true},
      {"no data", {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(avshared::av1_unit_shows_picture(c.unit.data(), c.unit.size()), c.shows);
    OwedPictures rule(StreamCodec::kAv1, nullptr, 0);
    EXPECT_EQ(rule.owed(c.unit.data(), c.unit.size()), c.shows ? 1 : 0);
  }
  // Any other codec: every packet owes a picture, but a discarded one.
  OwedPictures other;
  const uint8_t jpeg[] = {0xFF, 0xD8};
  EXPECT_EQ(other.owed(jpeg, sizeof jpeg), 1);
  EXPECT_EQ(other.owed(jpeg, sizeof jpeg, true), 0);
}

}  // namespace
