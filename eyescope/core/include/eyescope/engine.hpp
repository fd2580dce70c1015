// The eye-scope's measurement and search primitives over a ScopeIo.
//
// Every function builds its register names as prefix + lane text + suffix and
// makes each access through the ScopeIo, in the order the scope's register
// traces are documented with. A function that sees the cancel flag returns
// std::nullopt at once and restores nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "eyescope/num.hpp"
#include "eyescope/scope_io.hpp"

namespace eyescope {

// Register-name suffixes of the statistics block.
namespace reg {
inline constexpr const char* kStart = "_RX_STAT_LD_VAL_1_SC1_START";
inline constexpr const char* kDone = "_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE";
inline constexpr const char* kCorr = "_RX_STAT_STAT_CNT_3_STAT_CNT_3";
inline constexpr const char* kSamp = "_RX_STAT_SMPL_CNT1_SMPL_CNT1_14_0";
inline constexpr const char* kCnt1 = "_RX_STAT_STAT_CNT_1_STAT_CNT_1";
inline constexpr const char* kDacCode = "_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL";
inline constexpr const char* kDacEnable = "_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN";
}  // namespace reg

// How the wait for the done bit ends: on a value equal to 1, or on any true value.
enum class DoneRule { EqualsOne, Truthy };

// The statistics measurement: start a window on lane `lane_text`, wait for it
// unless in demo mode (cancel check before every done-bit read), then read the
// counters named by `counters` (suffixes) in order. nullopt on cancel. The wait
// polls back to back; when io.wait_limit_seconds() passes without the done bit
// it raises TimeoutError naming the lane.
std::optional<std::vector<Num>> measure(ScopeIo& io, const std::string& lane_text,
                                        const std::vector<const char*>& counters, DoneRule rule);

// corr - samp * corr_lvl.
Num corr_delta(const Num& corr, const Num& samp, const Num& corr_lvl);
// Closest-delta test: the new delta replaces the best one.
bool closer(const Num& delta, const Num& best);

struct DacSearchSettings {
  Num init_dac_code = Num::of(256);
  Num num_bin_steps = Num::of(8);
  Num num_lin_steps = Num::of(16);
  Num corr_lvl = Num::of_float(0.5);
};

// DAC-code search: binary stage, then linear stage; writes and returns the best code.
std::optional<Num> dac_search(ScopeIo& io, const std::string& lane_text, const DacSearchSettings& s);

struct IqcSearchSettings {
  Num corr_lvl = Num::of_float(0.5);
  Suffix reg_iqc_val;
  Suffix reg_iqc_clk;
  Num init_iqc_code = Num::of(0);
};

// IQ-correction search: 20 passes through the code table, then back to the best
// index; returns that index.
std::optional<std::int64_t> iqc_search(ScopeIo& io, const std::string& lane_text, CodeTable& table,
                                       const IqcSearchSettings& s);

struct WalkSettings {
  Num num_iqc_steps = Num::of(0);
  Num incdec = Num::of(1);
  Num init_iqc_code = Num::of(0);
  Suffix reg_iqc_val;
  Suffix reg_iqc_clk;
  Suffix reg_iqc_enb;
};

// Phase-mixer walk: moves num_iqc_steps positions by incdec around the table,
// loading each code; returns the final position. Never cancelled.
// `steps_made` (optional) receives the number of steps.
Num walk_pmix(ScopeIo& io, const std::string& lane_text, CodeTable& table, const WalkSettings& s,
              std::int64_t* steps_made = nullptr);

// Misalignment check: 0, 1 or 2 from one measurement; nullopt on cancel.
std::optional<std::int64_t> meas_misalign(ScopeIo& io, const std::string& lane_text);

// PHY rate query: reads the rate and adapt select of the lane, prints both and
// the PCIe generation, returns the generation.
Num phy_rate(ScopeIo& io, const std::string& lane_text);

// Scope exit: clears the scope overrides of the lane; writes the saved FSM
// override back when pcs is true. `enable_suffix` is asked for the slicer path's
// IQ-correction enable suffix after the first four writes.
void exit_scope(ScopeIo& io, const std::string& lane_text, bool pcs, const Num& fsm_state,
                const std::function<Suffix()>& enable_suffix);

// The phase-mixer code-space tables of a scope object.
struct CodeSpaces {
  std::int64_t phs_steps_pmix = 35;
  std::int64_t iqc_steps_pmix = 40;
  std::vector<std::int64_t> pmux_code_space;  // 80 ints: the 0..14..0 triangle, five times
  std::vector<double> pmix_code_space;        // 80 mixer codes, by mixer index
  std::vector<double> phs_code_space;         // 80 phase indices, by mixer index
  std::vector<std::int64_t> iqc_code_space;   // 70 mixer indices, by phase index
};
CodeSpaces build_code_spaces();

// A code table over a vector (indices count from the end when negative).
class VectorCodeTable : public CodeTable {
 public:
  explicit VectorCodeTable(std::vector<double> codes) : codes_(std::move(codes)) {}
  std::int64_t size() override { return static_cast<std::int64_t>(codes_.size()); }
  std::int64_t code_at(const Num& index) override;

 private:
  std::vector<double> codes_;
};

}  // namespace eyescope
