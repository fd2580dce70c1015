// The pictures a packet owes: H.264 and HEVC NAL units (Annex B and with
// lengths), HEVC's RASL pictures, AV1 temporal units, discarded packets; and
// what a stream's syntax says of its own damage.
#include "avshared/owed_pictures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avshared/stream_damage.h"
#include "fake_context.h"
#include "testkit/capture.h"

extern "C" {
#include <libavutil/log.h>
}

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

// What an H.264 stream's syntax says of its pictures: a stream that begins at
// a recovery point shows none before the recovery point completes (nor the
// pictures shown before the completing one); a frame_num gap the SPS forbids
// marks the pictures after it damaged, up to an IDR picture or a recovery
// point after the gap. HEVC picture hashes the decoder does not check are said.

// Writes the bits of a NAL unit's payload, then the unit with its header and
// its emulation prevention bytes.
class Bits {
 public:
  Bits& u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1) != 0);
    return *this;
  }
  Bits& ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    u(n, 0);
    return u(n + 1, static_cast<uint32_t>(x));
  }
  Bits& se(int32_t v) {
    const int64_t x = v;
    return ue(static_cast<uint32_t>(x > 0 ? 2 * x - 1 : -2 * x));
  }
  // The unit: `header` bytes, the payload and its stop bit.
  Bytes unit(Bytes header) const {
    std::vector<bool> b = bits_;
    b.push_back(true);
    while (b.size() % 8) b.push_back(false);
    Bytes out = std::move(header);
    int zeros = 0;
    for (size_t i = 0; i < b.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t k = 0; k < 8; ++k) byte = static_cast<uint8_t>((byte << 1) | (b[i + k] ? 1 : 0));
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      out.push_back(byte);
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// H.264 units: 4-bit frame numbers (16 of them), order counts of type 0 with
// 6-bit lsb, or of type 2; the high profile's fields for `high`.
Bytes Sps(bool gaps_allowed = false, int poc_type = 0, bool high = false, uint32_t frame_num_bits_minus4 = 0,
          int32_t delta_scale = 0) {
  Bits b;
  b.u(8, high ? 100 : 66).u(8, 0).u(8, 30).ue(0);
  if (high) b.ue(1).ue(0).ue(0).u(1, 0).u(1, delta_scale ? 1 : 0);
  if (delta_scale) b.u(1, 1).se(delta_scale).u(7, 0);               // the first list: one delta, ending it at 0 or not
  b.ue(frame_num_bits_minus4).ue(static_cast<uint32_t>(poc_type));  // log2_max_frame_num 4
  if (poc_type == 0) b.ue(2);                                       // log2_max_poc_lsb 6
  b.ue(3).u(1, gaps_allowed ? 1 : 0).ue(19).ue(14).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
  return b.unit({0x67});
}
Bytes Pps() {
  Bits b;
  b.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
  return b.unit({0x68});
}
Bytes Sei(int recovery_frame_cnt) {
  Bits b;
  b.ue(static_cast<uint32_t>(recovery_frame_cnt)).u(1, 1).u(1, 0).u(2, 0);
  const Bytes payload = b.unit({});  // its bits, a one and zeros to the byte's end
  Bits unit;
  unit.u(8, 5).u(8, 0);  // a user data message first: 0 bytes
  unit.u(8, 6).u(8, static_cast<uint32_t>(payload.size()));
  for (uint8_t x : payload) unit.u(8, x);
  return unit.unit({0x06});
}

enum Kind { kIdr, kRef, kNonRef };
struct Pic {
  Kind kind;
  int frame_num;
  int poc_lsb = 0;
  bool mmco5 = false;
  int slice_type = 0;        // 0 P, 1 B, 2 I
  uint32_t refs_minus1 = 0;  // a P picture's num_ref_idx_l0_active_minus1 (0: the PPS's)
};
Bytes Slice(const Pic& p) {
  Bits b;
  b.ue(0).ue(static_cast<uint32_t>(p.slice_type)).ue(0).u(4, static_cast<uint32_t>(p.frame_num));
  if (p.kind == kIdr) b.ue(0);
  if (p.poc_lsb >= 0) b.u(6, static_cast<uint32_t>(p.poc_lsb));  // none with order counts of type 2
  if (p.slice_type == 1) b.u(1, 1);                              // direct_spatial_mv_pred_flag
  if (p.slice_type != 2) {
    b.u(1, p.refs_minus1 ? 1 : 0);  // num_ref_idx_active_override_flag
    if (p.refs_minus1) b.ue(p.refs_minus1);
    b.u(1, 0);  // ref_pic_list_modification_flag_l0
  }
  if (p.slice_type == 1) b.u(1, 0);
  if (p.kind == kIdr) {
    b.u(1, 0).u(1, 0);
  } else if (p.kind == kRef) {
    b.u(1, p.mmco5 ? 1 : 0);
    if (p.mmco5) b.ue(5).ue(0);
  }
  b.se(0);  // slice_qp_delta
  const uint8_t header = p.kind == kIdr ? 0x65 : p.kind == kRef ? 0x41 : 0x01;
  return b.unit({header});
}

// One packet: its units, what it owes and whether it is marked damaged.
struct Packet {
  Bytes data;
  int owed;
  bool damaged = false;
  bool gap = false;
};

Bytes Au(std::vector<Bytes> units) { return AnnexB(units); }

TEST(StreamRules, H264RecoveryPointsAndFrameNumGaps) {
  const Bytes sps = Sps(), pps = Pps();
  const Bytes eos = {0x0A}, eob = {0x0B};
  struct Row {
    const char* label;
    std::vector<Packet> stream;
    Bytes sps = Sps();
  } rows[] = {
      {"an IDR start, its twin without damage",
       {{Au({sps, pps, Slice({kIdr, 0})}), 1}, {Au({Slice({kRef, 1, 2})}), 1}, {Au({Slice({kRef, 2, 4})}), 1}}},
      {"a recovery point start: shown from its completion two pictures on",
       {{Au({sps, pps, Sei(2), Slice({kRef, 0, 0})}), 0},
        {Au({Slice({kRef, 1, 2})}), 0},
        {Au({Slice({kRef, 2, 4})}), 1},
        {Au({Slice({kRef, 3, 6})}), 1}}},
      {"a recovery point completed by a reference picture only",
       {{Au({sps, pps, Sei(1), Slice({kRef, 0, 0})}), 0},
        {Au({Slice({kNonRef, 1, 2})}), 0},
        {Au({Slice({kRef, 1, 4})}), 1},
        {Au({Slice({kNonRef, 2, 6})}), 1}}},
      {"a cut start, no recovery point: every picture due (the key picture is lost)",
       {{Au({sps, pps, Slice({kRef, 5, 10})}), 1}, {Au({Slice({kRef, 6, 12})}), 1}}},
      {"an open GOP's I picture: the pictures shown before it are not",
       {{Au({sps, pps, Sei(0), Slice({kRef, 0, 8, false, 2})}), 1},
        {Au({Slice({kNonRef, 1, 4, false, 1})}), 0},
        {Au({Slice({kNonRef, 1, 6, false, 1})}), 0},
        {Au({Slice({kRef, 1, 14})}), 1},
        {Au({Slice({kNonRef, 2, 10, false, 1})}), 1},
        {Au({Slice({kNonRef, 2, 12, false, 1})}), 1}}},
      {"after an end of sequence, a recovery point again",
       {{Au({sps, pps, Slice({kIdr, 0})}), 1},
        {Au({Slice({kRef, 1, 2}), eos}), 1},
        {Au({Sei(1), Slice({kRef, 9, 0})}), 0},
        {Au({Slice({kRef, 10, 2})}), 1}}},
      {"after an end of stream, an IDR", {{Au({eob}), 0}, {Au({sps, pps, Slice({kIdr, 0})}), 1}}},
      {"a frame_num gap: damaged up to the next IDR",
       {{Au({sps, pps, Slice({kIdr, 0})}), 1},
        {Au({Slice({kRef, 1, 2})}), 1},
        {Au({Slice({kRef, 3, 6})}), 1, true, true},
        {Au({Slice({kNonRef, 4, 8})}), 1, true},
        {Au({Slice({kRef, 4, 10})}), 1, true},
        {Au({Slice({kIdr, 0})}), 1},
        {Au({Slice({kRef, 1, 2})}), 1}}},
      {"a gap, then a recovery point given after it completes",
       {{Au({sps, pps, Slice({kIdr, 0})}), 1},
        {Au({Slice({kRef, 4, 8})}), 1, true, true},
        {Au({Sei(2), Slice({kRef, 5, 10})}), 1, true},
        {Au({Slice({kRef, 6, 12})}), 1, true},
        {Au({Slice({kRef, 7, 14})}), 1},
        {Au({Slice({kRef, 8, 16})}), 1}}},
      {"gaps the SPS allows",
       {{Au({Sps(true), pps, Slice({kIdr, 0})}), 1}, {Au({Slice({kRef, 5, 2})}), 1}, {Au({Slice({kRef, 9, 4})}), 1}}},
      {"non-reference pictures, a frame number that wraps, a reset by MMCO 5: no gap",
       {{Au({sps, pps, Slice({kIdr, 0})}), 1},
        {Au({Slice({kNonRef, 1, 2})}), 1},
        {Au({Slice({kNonRef, 1, 4})}), 1},
        {Au({Slice({kRef, 1, 6, true})}), 1},
        {Au({Slice({kRef, 1, 2})}), 1},
        {Au({Slice({kRef, 2, 4})}), 1}}},
      {"frame numbers that wrap",
       {{Au({sps, pps, Slice({kIdr, 0})}), 1},
        {Au({Slice({kRef, 1, 2})}), 1},
        {Au({Slice({kRef, 2, 4})}), 1},
        {Au({Slice({kRef, 3, 6})}), 1},
        {Au({Slice({kRef, 4, 8})}), 1},
        {Au({Slice({kRef, 5, 10})}), 1},
        {Au({Slice({kRef, 6, 12})}), 1},
        {Au({Slice({kRef, 7, 14})}), 1},
        {Au({Slice({kRef, 8, 16})}), 1},
        {Au({Slice({kRef, 9, 18})}), 1},
        {Au({Slice({kRef, 10, 20})}), 1},
        {Au({Slice({kRef, 11, 22})}), 1},
        {Au({Slice({kRef, 12, 24})}), 1},
        {Au({Slice({kRef, 13, 26})}), 1},
        {Au({Slice({kRef, 14, 28})}), 1},
        {Au({Slice({kRef, 15, 30})}), 1},
        {Au({Slice({kRef, 0, 32})}), 1}}},
      {"a slice whose parameter sets are missing: due, no gap after it",
       {{Au({Slice({kRef, 4, 2})}), 1}, {Au({sps, pps, Slice({kRef, 9, 4})}), 1}, {Au({Slice({kRef, 10, 6})}), 1}}},
      // Numbers past their range (as fuzzing found): read without overflow.
      {"a reference count past its range: due, its marking not read, so no gap told after it",
       {{Au({sps, pps, Slice({kIdr, 0})}), 1},
        {Au({Slice({kRef, 1, 2, false, 0, 0x7FFFFFFF})}), 1},
        {Au({Slice({kRef, 5, 4})}), 1},
        {Au({Slice({kRef, 6, 6})}), 1}}},
      {"frame numbers past their range: the SPS is left out, its slices due",
       {{Au({Sps(false, 0, false, 13), pps, Sei(1), Slice({kRef, 0})}), 1}, {Au({Slice({kRef, 3, 2})}), 1}}},
      {"a scaling list's delta past its range: the SPS is left out, its slices due",
       {{Au({Sps(false, 0, true, 0, 0x7FFFFFD0), pps, Sei(1), Slice({kRef, 0})}), 1}, {Au({Slice({kRef, 3, 2})}), 1}}},
      {"a scaling list of the high profile: the SPS is read",
       {{Au({Sps(false, 0, true, 0, -8), pps, Sei(1), Slice({kRef, 0})}), 0}, {Au({Slice({kRef, 1, 2})}), 1}}},
      {"order counts of type 2, a high profile's SPS",
       {{Au({Sps(false, 2, true), pps, Sei(1), Slice({kRef, 0, -1})}), 0},
        {Au({Slice({kRef, 1, -1})}), 1},
        {Au({Slice({kRef, 3, -1})}), 1, true, true}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    OwedPictures rule(StreamCodec::kH264, nullptr, 0);
    int k = 0;
    for (const Packet& p : r.stream) {
      SCOPED_TRACE("packet " + std::to_string(k++));
      EXPECT_EQ(rule.owed(p.data.data(), p.data.size()), p.owed);
      EXPECT_EQ(rule.missing_reference(), p.damaged);
      EXPECT_EQ(rule.gap(), p.gap);
    }
  }
}

// The parameter sets of the stream's configuration record (avcC) are read:
// packets with lengths then carry slices only.
TEST(StreamRules, H264ParameterSetsOfTheConfigurationRecord) {
  const Bytes sps = Sps(), pps = Pps();
  Bytes avcc = {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, static_cast<uint8_t>(sps.size())};
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.insert(avcc.end(), {1, 0, static_cast<uint8_t>(pps.size())});
  avcc.insert(avcc.end(), pps.begin(), pps.end());
  struct Row {
    const char* label;
    Bytes extradata;
    std::vector<int> owed;
  } rows[] = {
      {"avcC", avcc, {0, 1, 1}},
      {"Annex B extradata", AnnexB({sps, pps}), {0, 1, 1}},
      {"none: the slices cannot be read, every picture due", {}, {1, 1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    OwedPictures rule(StreamCodec::kH264, r.extradata.empty() ? nullptr : r.extradata.data(), r.extradata.size());
    const Bytes packets[] = {Lengths({Sei(1), Slice({kRef, 0})}), Lengths({Slice({kRef, 1, 2})}),
                             Lengths({Slice({kRef, 2, 4})})};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE("packet " + std::to_string(k));
      EXPECT_EQ(rule.owed(packets[k].data(), packets[k].size()), r.owed[k]);
    }
  }
  // A restart begins the sequence again; the parameter sets stay.
  OwedPictures rule(StreamCodec::kH264, avcc.data(), avcc.size());
  const Bytes idr = Lengths({Slice({kIdr, 0})}), rp = Lengths({Sei(1), Slice({kRef, 5, 2})});
  EXPECT_EQ(rule.owed(idr.data(), idr.size()), 1);
  rule.restart();
  EXPECT_EQ(rule.owed(rp.data(), rp.size()), 0);
}

// HEVC suffix SEI units with a decoded picture hash of each kind.
Bytes HashSei(int kind) {
  Bits b;
  b.u(8, 132).u(8, kind == 0 ? 17 : kind == 1 ? 3 : 5).u(8, static_cast<uint32_t>(kind));
  for (int i = 0; i < (kind == 0 ? 16 : kind == 1 ? 2 : 4); ++i) b.u(8, 0);
  return b.unit({40 << 1, 0x01});
}

TEST(StreamRules, HevcPictureHashesAreToldAndTheUncheckedOnesSaid) {
  const int old = av_log_get_level();
  av_log_set_level(AV_LOG_WARNING);
  const Bytes slice = {1 << 1, 0x01, 0xAF, 0x10};
  struct Row {
    const char* label;
    std::vector<int> kinds;  // one packet per hash
    unsigned hashes;
    std::vector<std::string> said;  // the unchecked kinds, once each
  } rows[] = {
      {"MD5: checked", {0, 0}, avshared::kHashMd5, {}},
      {"CRC: said once", {1, 1, 1}, avshared::kHashCrc, {"the stream's CRC picture hashes are not checked"}},
      {"checksum, then CRC",
       {2, 1, 2},
       avshared::kHashChecksum | avshared::kHashCrc,
       {"the stream's checksum picture hashes are not checked", "the stream's CRC picture hashes are not checked"}},
      {"none", {}, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    avshared_test::FakeContext ctx;
    avshared::PictureErrors logged(&ctx);
    avshared::Watch errors(&ctx);
    OwedPictures rule(StreamCodec::kHevc, nullptr, 0);
    avshared::StreamDamage damage;
    testkit::Capture capture(testkit::Stream::err);
    for (int kind : r.kinds) {
      const Bytes p = AnnexB({slice, HashSei(kind)});
      EXPECT_EQ(rule.owed(p.data(), p.size()), 1);
      damage.packet(&ctx, rule, logged);
    }
    const std::string text = capture.text();
    EXPECT_EQ(rule.picture_hashes(), r.hashes);
    size_t lines = 0;
    for (size_t at = text.find("picture hashes are not checked"); at != std::string::npos;
         at = text.find("picture hashes are not checked", at + 1))
      ++lines;
    EXPECT_EQ(lines, r.said.size()) << text;
    for (const std::string& line : r.said) EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(errors.count(), 0u) << "a hash kind said is no damage";
  }
  av_log_set_level(old);
}

// A gap logs one error on the decoder's context and marks the picture after
// it; the damaged pictures after that are marked without a line each.
TEST(StreamRules, AMissingReferenceMarksThePicturesAfterIt) {
  const int old = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  avshared_test::FakeContext ctx;
  avshared::PictureErrors logged(&ctx);
  avshared::Watch errors(&ctx);
  OwedPictures rule(StreamCodec::kH264, nullptr, 0);
  avshared::StreamDamage damage;
  const Bytes stream[] = {Au({Sps(), Pps(), Slice({kIdr, 0})}), Au({Slice({kRef, 2, 2})}), Au({Slice({kRef, 3, 4})}),
                          Au({Slice({kIdr, 0})})};
  const bool marked[] = {false, true, true, false};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE("packet " + std::to_string(k));
    rule.owed(stream[k].data(), stream[k].size());
    damage.packet(&ctx, rule, logged);
    logged.before_send();
    EXPECT_EQ(logged.picture(), marked[k]);
  }
  EXPECT_EQ(errors.count(), 1u) << "one line for the gap";
  av_log_set_level(old);
}

}  // namespace
