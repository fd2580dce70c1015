/*
 * Checks the built-in map from PhyMap::builtin against fixed figures: how many fields and
 * registers it has, the exact text of chosen lines, the column layout of every line, name lookups,
 * and the register words built from fields. Each test reads the same map through a const
 * reference. Indices such as 866 and 883 are positions in fields(), so these figures depend on the
 * map's line order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "phymap/phymap.hpp"

using phymap::Access;
using phymap::PhyMap;

TEST(PhyMap, CountsMatchTheMap) {
  const PhyMap& m = PhyMap::builtin();
  EXPECT_EQ(m.fields().size(), 1044u);
  EXPECT_EQ(m.registers().size(), 377u);
  std::size_t rw = 0, r = 0;
  // A field that is not RW counts as read-only, so rw + r must equal the 1044 fields above; 724 +
  // 320 does.
  for (const auto& f : m.fields()) (f.access == Access::RW ? rw : r)++;
  EXPECT_EQ(rw, 724u);
  EXPECT_EQ(r, 320u);
  std::size_t ro_regs_lane = 0, ro_regs_raw = 0;
  std::set<std::string> names;
  std::set<std::uint32_t> addrs;
  for (const auto& reg : m.registers()) {
    // Names are compared in underscore form. 377 registers plus 1044 fields give 1421 names only
    // when no two entries share that form.
    names.insert(phymap::underscore_form(reg.name));
    addrs.insert(reg.address);
    // find(...) == 0 tests for a prefix: "RAWLANE0.X".find("LANE0.") returns 3, so raw-lane
    // registers stay out of this count.
    if (reg.access == Access::R && reg.name.find("LANE0.") == 0) ro_regs_lane++;
    if (reg.access == Access::R && reg.name.find("RAWLANE0.") == 0) ro_regs_raw++;
  }
  for (const auto& f : m.fields()) names.insert(phymap::underscore_form(f.name));
  EXPECT_EQ(names.size(), 1421u);
  // Every register has its own address.
  EXPECT_EQ(addrs.size(), 377u);
  EXPECT_EQ(ro_regs_lane, 17u);
  EXPECT_EQ(ro_regs_raw, 2u);
}

TEST(PhyMap, FirstAndLastLines) {
  const PhyMap& m = PhyMap::builtin();
  EXPECT_EQ(m.fields().front().line,
            "LANE0.ASIC_RX_OVRD_IN_0.RESET_OVRD_EN   1:1     0x1020  LANE0.ASIC_RX_OVRD_IN_0 0x0000  RW\n");
  EXPECT_EQ(m.fields().back().line,
            "RAWLANEAON3.DFE_DATA1_ODD_HIGH_VDAC_OFST.VAL\t8:0\t0x36d0\tRAWLANEAON3.DFE_DATA1_ODD_HIGH_VDAC_OFST"
            "\t0x0100\tRW\n");
  EXPECT_EQ(m.fields()[883].line,
            "LANE1.ASIC_RX_OVRD_EQ_IN_4.EQ_IQ\t7:0\t0x122e\tLANE1.ASIC_RX_OVRD_EQ_IN_4\t0x002E\tRW\tOverride\n");
  EXPECT_EQ(m.fields()[207].name, "LANE1.ASIC_RX_OVRD_IN_0.RESET");
  EXPECT_EQ(m.fields()[830].name, "RAWLANE0.PCS_XF_RX_PCS_IN_5.ADAPT_MODE");
  EXPECT_EQ(m.fields()[866].name, "RAWLANE0.RX_CTL_RX_PHSADJ_LIN.RX_PHSADJ_LIN");
}

TEST(PhyMap, PerLaneLineCounts) {
  const PhyMap& m = PhyMap::builtin();
  std::map<std::string, int> lines;
  // The key is the text before the first dot, so "LANE0" and "RAWLANE0" are separate keys. The
  // figures below sum to 870 + 41 + 133 = 1044, so every field has one of these prefixes.
  for (const auto& f : m.fields()) lines[f.name.substr(0, f.name.find('.'))]++;
  EXPECT_EQ(lines["LANE0"], 215);
  EXPECT_EQ(lines["LANE1"], 216);
  EXPECT_EQ(lines["LANE2"], 216);
  EXPECT_EQ(lines["LANE3"], 215);
  EXPECT_EQ(lines["LANEX"], 8);
  for (const char* l : {"RAWLANE0", "RAWLANE1", "RAWLANE2", "RAWLANE3"}) EXPECT_EQ(lines[l], 10);
  EXPECT_EQ(lines["RAWLANEX"], 1);
  for (const char* l : {"RAWLANEAON0", "RAWLANEAON1", "RAWLANEAON2", "RAWLANEAON3"}) EXPECT_EQ(lines[l], 27);
  EXPECT_EQ(lines["RAWLANEAONX"], 25);
}

TEST(PhyMap, BlankColumnsFollowEightCharacterStops) {
  const PhyMap& m = PhyMap::builtin();
  for (std::size_t i = 0; i < m.fields().size(); ++i) {
    const std::string& line = m.fields()[i].line;
    ASSERT_EQ(line.back(), '\n');
    // Each line has exactly one newline, and it is the last character.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    // The first 866 lines are aligned with spaces and the rest are tab-separated; index 866 is the
    // first tab line.
    if (i < 866) {
      ASSERT_EQ(line.find('\t'), std::string::npos) << i;
      // every column end is padded to the next multiple of eight
      std::size_t pos = 0;
      // Example, first line: the name ends at column 37, three spaces follow, and "1:1" starts at
      // 40; after it, five spaces lead to 48.
      for (int col = 0; col < 5; ++col) {
        const std::size_t blank = line.find(' ', pos);
        std::size_t next = line.find_first_not_of(' ', blank);
        ASSERT_EQ(next % 8, 0u) << i << ": " << line;
        // A gap of more than eight spaces would skip a stop.
        ASSERT_LE(next - blank, 8u);
        pos = next;
      }
    } else {
      ASSERT_EQ(line.find(' '), std::string::npos) << i;
      const auto tabs = std::count(line.begin(), line.end(), '\t');
      // Five tabs separate six columns.
      ASSERT_EQ(tabs, i == 883 ? 6 : 5) << i;
    }
  }
}

TEST(PhyMap, Lookups) {
  const PhyMap& m = PhyMap::builtin();
  auto e = m.find("LANE1.ASIC_RX_OVRD_IN_0.RESET");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, 0x1220u);
  // A mask of 0x0001 is bit 0 alone.
  EXPECT_EQ(e->mask, 0x0001);
  EXPECT_FALSE(m.find("LANE0.ASIC_RX_OVRD_IN_0.RESET"));
  EXPECT_FALSE(m.find("LANE3_ASIC_RX_OVRD_VCO_IN_RESERVED_15_13"));
  // The underscore form of a register name finds the register itself, whose mask covers all 16
  // bits.
  e = m.find("LANE0_ASIC_RX_OVRD_IN_0");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_register);
  EXPECT_EQ(e->address, 0x1020u);
  EXPECT_EQ(e->mask, 0xffff);
  e = m.find("LANEX.RX_DPLL_FREQ.VAL");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, 0x509du);
  EXPECT_EQ(e->mask, 0x3fff);
  EXPECT_EQ(e->reset, 0x2000);
  EXPECT_FALSE(m.find("RAWLANEAONX.DFE_DATA1_EVEN_HIGH_VDAC_OFST.VAL"));
  // A field name is also found with its field part joined by an underscore.
  e = m.find("RAWLANEAON3_DFE_DATA1_EVEN_HIGH_VDAC_OFST_VAL");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, 0x36ceu);
  e = m.find("RAWLANE2.PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, 0x2414u);
  // 0x0018 is bits 4:3, so lsb is 3.
  EXPECT_EQ(e->mask, 0x0018);
  EXPECT_EQ(e->lsb, 3u);
  EXPECT_EQ(e->access, Access::R);
  e = m.find("LANE0_RX_STAT_LD_VAL_1_SC1_START");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mask, 0x8000);
  EXPECT_EQ(e->access, Access::RW);
}

TEST(PhyMap, RegisterWordsAndAccess) {
  const PhyMap& m = PhyMap::builtin();
  const auto* reg = m.register_at(0x1100);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->name, "LANE0.RX_STAT_LD_VAL_1");
  EXPECT_EQ(reg->reset_word, 0x0040);
  EXPECT_EQ(reg->writable_mask, 0xffff);
  reg = m.register_at(0x1102);  // RX_STAT_MATCH_CTL0
  ASSERT_NE(reg, nullptr);
  // The field reset values sit at their lsb: 0x0006 | 0x3c00 = 0x3c06.
  EXPECT_EQ(reg->reset_word, 0x0006 | (0x000f << 10));
  reg = m.register_at(0x1106);  // read-only counter
  EXPECT_EQ(reg->writable_mask, 0);
  reg = m.register_at(0x1110);
  EXPECT_EQ(reg->reset_word, 0x0001 | (0x0003 << 3));
  // Only bits 5:0 are held by RW fields.
  EXPECT_EQ(reg->writable_mask, 0x003f);
  reg = m.register_at(0x103c);  // VALID 1:1 only
  // field_mask covers only the bits that fields define, here bit 1.
  EXPECT_EQ(reg->field_mask, 0x0002);
  EXPECT_EQ(m.register_at(0x0), nullptr);
  // lines of one register are consecutive and in ascending bit order
  for (const auto& r : m.registers()) {
    // covered accumulates the masks already seen, so that overlapping fields are caught.
    unsigned covered = 0;
    int prev = -1;
    for (std::size_t k = 0; k < r.field_count; ++k) {
      const auto& f = m.fields()[r.first_field + k];
      EXPECT_EQ(f.address, r.address);
      // Each field's lsb must lie above the previous field's msb, which keeps the fields ascending
      // and non-overlapping.
      EXPECT_GT(static_cast<int>(f.lsb), prev);
      EXPECT_EQ(covered & f.mask, 0u);
      covered |= f.mask;
      prev = static_cast<int>(f.msb);
    }
  }
  std::size_t full = 0;
  // This counts the registers whose fields together cover all 16 bits.
  for (const auto& r : m.registers()) full += r.field_mask == 0xffff;
  EXPECT_EQ(full, 232u);
}
