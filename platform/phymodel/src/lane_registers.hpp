// The PHY map fields the model reads or drives, lane by lane, and the
// registers with behaviour found by address (private to the model).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eyeboard/board.hpp"

// Private to the model: none of it is among the symbols a module exports.
#pragma GCC visibility push(hidden)

namespace phymodel::detail {

struct Field {
  std::uint32_t addr = 0;
  std::uint16_t mask = 0;
  unsigned lsb = 0;
  int get(const eyeboard::Words& w) const { return (w.get(addr) & mask) >> lsb; }
  void set(eyeboard::Words& w, int v) const {
    w.set(addr, static_cast<std::uint16_t>((w.get(addr) & ~mask) | ((static_cast<unsigned>(v) << lsb) & mask)));
  }
  std::uint16_t place(std::uint16_t word, int v) const {
    return static_cast<std::uint16_t>((word & ~mask) | ((static_cast<unsigned>(v) << lsb) & mask));
  }
  bool in(std::uint16_t word) const { return (word & mask) != 0; }
};

// Registers with behaviour.
enum Reg {
  kLdVal1,
  kSmplCnt1,
  kStatCnt1,
  kStatCnt3,
  kDacEnable,
  kIqcBypClk,
  kIqcDataClk,
  kAsicIn0,
  kVcoAsicIn,
  kPcsIn5,
  kFsm,
  kRegCount
};

// The fields the model reads or drives, for one lane.
struct LaneFields {
  Field ld_val, start, samp, done, cnt1, cnt3;
  Field src_sel, corr_mode, msk_15_0, msk_19_16, pattern, pattern_mask;
  Field comp_en, cal_mode, mux_a, mux_b, iq_sense;
  Field dac_sel, dac_code, dac_en, dac_keep;
  Field byp_val, data_val, byp_clk, byp_keep, data_clk, data_keep;
  Field rate_ovrd_en, rate_ovrd, asic_rate, asic_bypass, asic_vco, adapt_sel;
  // Gates: statistics clock and enables, comparator filter, slicers, overrides.
  Field stat_clk, cnt3_en, no_samples, lpf_ovrd, lpf_en, dfe_en, dfe_ovrd, bslc_en, bslc_ovrd;
  Field dac_ovrd, byp_ovrd_en, data_ovrd_en;
  std::uint32_t fsm = 0;
};

// The fields of lanes 0 to `lanes` - 1 and, by address, the lane and the
// register with behaviour that an address holds.
struct Layout {
  std::vector<LaneFields> lanes;
  std::unordered_map<std::uint32_t, std::pair<int, Reg>> by_address;
};

// Looks the fields up in the built-in PHY map (std::logic_error: a field the
// map lacks).
Layout make_layout(int lanes);

}  // namespace phymodel::detail

#pragma GCC visibility pop
