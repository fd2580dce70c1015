// The model's lane registers: the PHY map fields looked up lane by lane.
#include "lane_registers.hpp"

#include <stdexcept>
#include <string>

#include "phymap/phymap.hpp"

namespace phymodel::detail {
namespace {

// A name the built-in map lacks is a std::logic_error, because every name used here is fixed in
// the code.
Field field(const std::string& name) {
  auto hit = phymap::PhyMap::builtin().find(name);
  if (!hit) throw std::logic_error("PHY map has no field " + name);
  return Field{hit->address, hit->mask, hit->lsb};
}

// Field names take the lane number. Most fields sit under LANEn, while adapt select and the FSM
// override sit under RAWLANEn.
LaneFields lane_fields(int lane) {
  const std::string l = "LANE" + std::to_string(lane) + ".";
  const std::string r = "RAWLANE" + std::to_string(lane) + ".";
  LaneFields f;
  // ld_val and start are in one register; only start's address is listed in make_layout, as
  // kLdVal1.
  f.ld_val = field(l + "RX_STAT_LD_VAL_1.SC1_LD_VAL");
  f.start = field(l + "RX_STAT_LD_VAL_1.SC1_START");
  f.samp = field(l + "RX_STAT_SMPL_CNT1.SMPL_CNT1_14_0");
  f.done = field(l + "RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE");
  f.cnt1 = field(l + "RX_STAT_STAT_CNT_1.STAT_CNT_1");
  f.cnt3 = field(l + "RX_STAT_STAT_CNT_3.STAT_CNT_3");
  f.src_sel = field(l + "RX_STAT_STAT_CTL0.STAT_SRC_SEL");
  f.corr_mode = field(l + "RX_STAT_STAT_CTL0.CORR_MODE_EN");
  f.msk_15_0 = field(l + "RX_STAT_DATA_MSK.DATA_MSK_15_0");
  f.msk_19_16 = field(l + "RX_STAT_MATCH_CTL0.DATA_MSK_19_16");
  f.pattern = field(l + "RX_STAT_MATCH_CTL0.PTTRN_CR1A_4_0");
  f.pattern_mask = field(l + "RX_STAT_MATCH_CTL0.PTTRN_MSK_CR1A_4_0");
  f.comp_en = field(l + "ANA_RX_CAL_0.RX_ANA_CAL_COMP_EN");
  f.cal_mode = field(l + "ANA_RX_CAL_0.RX_ANA_CAL_MODE");
  f.mux_a = field(l + "ANA_RX_CAL_1.RX_ANA_CAL_MUXA_SEL");
  f.mux_b = field(l + "ANA_RX_CAL_1.RX_ANA_CAL_MUXB_SEL");
  f.iq_sense = field(l + "ANA_RX_ANA_IQ.SENSE_EN");
  f.dac_sel = field(l + "ANA_RX_DAC_CTRL_SEL.RX_ANA_CAL_DAC_CTRL_SEL");
  f.dac_code = field(l + "ANA_RX_DAC_CTRL.RX_ANA_CAL_DAC_CTRL");
  f.dac_en = field(l + "ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN");
  f.dac_keep = field(l + "ANA_RX_ANA_CAL_DAC_CTRL_EN.DAC_CTRL_SELF_CLEAR_DISABLE");
  f.byp_val = field(l + "ANA_RX_ANA_IQC_BYP_OVRD.VAL");
  f.data_val = field(l + "ANA_RX_ANA_IQC_DATA_OVRD.VAL");
  f.byp_clk = field(l + "ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL");
  f.byp_keep = field(l + "ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.SELF_CLEAR_DISABLE");
  f.data_clk = field(l + "ANA_RX_ANA_IQC_DATA_ADJUST_CLK.VAL");
  f.data_keep = field(l + "ANA_RX_ANA_IQC_DATA_ADJUST_CLK.SELF_CLEAR_DISABLE");
  f.rate_ovrd_en = field(l + "ASIC_RX_OVRD_IN_1.RATE_OVRD_EN");
  f.rate_ovrd = field(l + "ASIC_RX_OVRD_IN_1.RATE");
  f.asic_rate = field(l + "ASIC_RX_ASIC_IN_0.RATE");
  f.asic_bypass = field(l + "ASIC_RX_ASIC_IN_0.RX_DFE_BYPASS");
  f.asic_vco = field(l + "ASIC_RX_CDR_VCO_ASIC_IN.RX_CDR_VCO_CONFIG");
  f.adapt_sel = field(r + "PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL");
  // Only the address is kept. The model only recognises reads of this register, to fail them, and
  // never touches its bits.
  f.fsm = field(r + "FSM_FSM_OVRD_CTL.FSM_OVRD_EN").addr;
  f.stat_clk = field(l + "RX_STAT_STAT_CTL1.STAT_CLK_EN");
  f.cnt3_en = field(l + "RX_STAT_STAT_CTL1.STAT_CNT_3_EN");
  f.no_samples = field(l + "RX_STAT_STAT_CTL2.DISABLE_SAMPLE_COUNT");
  f.lpf_ovrd = field(l + "ANA_RX_CAL_0.RX_ANA_CAL_LPFBYP_EN_OVRD_EN");
  f.lpf_en = field(l + "ANA_RX_CAL_0.RX_ANA_CAL_LPFBYP_EN");
  f.dfe_en = field(l + "ANA_RX_CTL_OVRD_OUT.RX_ANA_DFE_EN");
  f.dfe_ovrd = field(l + "ANA_RX_CTL_OVRD_OUT.RX_ANA_DFE_EN_OVRD_EN");
  f.bslc_en = field(l + "ANA_RX_CTL_OVRD_OUT.RX_ANA_BYPASS_SLC_EN");
  f.bslc_ovrd = field(l + "ANA_RX_CTL_OVRD_OUT.RX_ANA_BYPASS_SLC_EN_OVRD_EN");
  f.dac_ovrd = field(l + "ANA_RX_DAC_CTRL_OVRD.RX_CAL_DAC_CTRL_OVRD");
  f.byp_ovrd_en = field(l + "ANA_RX_ANA_IQC_BYP_OVRD.EN");
  f.data_ovrd_en = field(l + "ANA_RX_ANA_IQC_DATA_OVRD.EN");
  return f;
}

}  // namespace

// Builds the fields for lanes 0..lanes-1 and fills by_address, the table through which
// PhyModel::decode finds the lane and behaviour of an address.
Layout make_layout(int lanes) {
  Layout out;
  out.lanes.reserve(static_cast<size_t>(lanes));
  for (int lane = 0; lane < lanes; ++lane) {
    const LaneFields f = lane_fields(lane);
    out.lanes.push_back(f);
    // Only these eleven registers per lane trigger behaviour. Every other field is just read or
    // written through its own register inside these hooks.
    const std::pair<std::uint32_t, Reg> regs[] = {{f.start.addr, kLdVal1},
                                                  {f.samp.addr, kSmplCnt1},
                                                  {f.cnt1.addr, kStatCnt1},
                                                  {f.cnt3.addr, kStatCnt3},
                                                  {f.dac_en.addr, kDacEnable},
                                                  {f.byp_clk.addr, kIqcBypClk},
                                                  {f.data_clk.addr, kIqcDataClk},
                                                  {f.asic_rate.addr, kAsicIn0},
                                                  {f.asic_vco.addr, kVcoAsicIn},
                                                  {f.adapt_sel.addr, kPcsIn5},
                                                  {f.fsm, kFsm}};
    // operator[] overwrites, so if two entries shared an address, the one listed later, or in a
    // later lane, would hold it.
    for (const auto& [addr, reg] : regs) out.by_address[addr] = {lane, reg};
  }
  return out;
}

}  // namespace phymodel::detail
