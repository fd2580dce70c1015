// Fuzz target: the walk over a packet's NAL units, and the rule of the
// pictures a stream's packets owe (with the damage its syntax shows) over a
// whole stream of packets.
//
// Input: a first byte choosing the codec (bits 0-1: H.264, HEVC, AV1, other),
// the size of the units' lengths (bits 2-3) and whether a configuration
// record says lengths (bit 4); then packets, each a 2-byte big-endian size
// and its bytes (the last one takes what is left). With bit 5 the first
// packet is the stream's extradata. Bit 6 marks every third packet
// discarded, bit 7 restarts the rule halfway.
//
// The seeds are the first packets of clips made as the test media are
// (st_*, an SVT-AV1 clip), their slice units cut to 48 bytes, and the inputs
// of findings.
#include <cstdint>
#include <cstring>
#include <vector>

#include "avshared/owed_pictures.h"
#include "fuzz_input.h"
#include "nal_units.h"

namespace {

// Every unit lies inside the packet, after the one before it, none empty; in
// Annex B none holds a start code. A second walk gives the same units.
void check_walk(const uint8_t* data, size_t size, avshared::nal::Framing framing) {
  namespace nal = avshared::nal;
  std::vector<nal::Unit> seen;
  nal::Units units(data, size, framing);
  const uint8_t* after = data;
  for (nal::Unit u; units.next(u);) {
    FUZZ_CHECK(u.size >= 1);
    FUZZ_CHECK(u.data >= after && u.data + u.size <= data + size);
    after = u.data + u.size;
    seen.push_back(u);
  }
  FUZZ_CHECK(units.read() == !seen.empty() || !units.read());
  if (!seen.empty() && nal::starts_with_start_code(data, size) && !framing.record) {
    for (const nal::Unit& u : seen)
      for (size_t i = 0; i + 2 < u.size; ++i) FUZZ_CHECK(!(u.data[i] == 0 && u.data[i + 1] == 0 && u.data[i + 2] == 1));
  }
  nal::Units again(data, size, framing);
  size_t k = 0;
  for (nal::Unit u; again.next(u); ++k) FUZZ_CHECK(k < seen.size() && u.data == seen[k].data && u.size == seen[k].size);
  FUZZ_CHECK(k == seen.size() && again.read() == units.read());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t how = data[0];
  static const avshared::StreamCodec kCodecs[] = {avshared::StreamCodec::kH264, avshared::StreamCodec::kHevc,
                                                  avshared::StreamCodec::kAv1, avshared::StreamCodec::kOther};
  const avshared::StreamCodec codec = kCodecs[how & 3];
  const avshared::nal::Framing framing{((how >> 2) & 3) + 1, (how & 0x10) != 0};

  // The packets, each in a buffer of its own (a read past it is a finding).
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 1; at < size;) {
    size_t len = size - at;
    if (len >= 2) {
      len = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
      at += 2;
    }
    packets.emplace_back(data + at, data + at + len);
    at += len;
  }
  std::vector<uint8_t> extradata;
  if ((how & 0x20) && !packets.empty()) {
    extradata = std::move(packets.front());
    packets.erase(packets.begin());
  }

  avshared::OwedPictures rule(codec, extradata.empty() ? nullptr : extradata.data(), extradata.size());
  FUZZ_CHECK(rule.codec() == codec);
  for (size_t k = 0; k < packets.size(); ++k) {
    const std::vector<uint8_t>& p = packets[k];
    check_walk(p.data(), p.size(), framing);
    const bool discard = (how & 0x40) && k % 3 == 2;
    const int owes = rule.owed(p.empty() ? nullptr : p.data(), p.size(), discard);
    FUZZ_CHECK(owes == 0 || owes == 1);
    if (discard) FUZZ_CHECK(owes == 0);
    // Only H.264 tells of missing references; a gap begins a damage.
    if (codec != avshared::StreamCodec::kH264) FUZZ_CHECK(!rule.missing_reference() && !rule.gap());
    if (rule.gap()) FUZZ_CHECK(rule.missing_reference());
    FUZZ_CHECK((rule.picture_hashes() & ~7u) == 0);
    if (codec != avshared::StreamCodec::kHevc) FUZZ_CHECK(rule.picture_hashes() == 0);
    if ((how & 0x80) && k == packets.size() / 2) rule.restart();
    if (codec == avshared::StreamCodec::kAv1)
      FUZZ_CHECK(owes == (avshared::av1_unit_shows_picture(p.data(), p.size()) ? 1 : 0) || discard);
  }
  return 0;
}
