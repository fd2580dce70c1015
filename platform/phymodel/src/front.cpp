// Python front of the PHY model: phymodel.PhyModel. Plug it into a board with
// eyeboard.Board(model=m) (or m.board()); bind a CsrMap to that board.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "phymodel/eye_source.hpp"
#include "phymodel/phy_model.hpp"

namespace py = pybind11;
using phymodel::LaneConfig;
using phymodel::PhyModel;

namespace {

// Raises a Python IndexError for a lane outside 0..kLanes-1, so the per-lane lookups below never
// get an out-of-range index.
void check_lane(int lane) {
  if (lane < 0 || lane >= phymodel::kLanes) throw py::index_error("lane " + std::to_string(lane) + " is not 0..3");
}

template <class Fn>
void edit_lane(PhyModel& m, int lane, Fn&& fn) {
  check_lane(lane);
  LaneConfig c = m.lane_config(lane);
  fn(c);
  m.set_lane_config(lane, c);
}

// None means not forced (std::nullopt). Any other value must be an int in 0..32767, the 15-bit
// count range that clamp15 also uses in the model, so 40000 raises ValueError.
std::optional<int> counter(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  const int n = v.cast<int>();
  if (n < 0 || n > 0x7FFF) throw py::value_error("counter value " + std::to_string(n) + " is not 0..32767");
  return n;
}

}  // namespace

// The PhyModel class is held by std::shared_ptr, so Python, the behaviour capsule and a board can
// all own the same instance.
PYBIND11_MODULE(phymodel, m) {
  m.doc() = "Behavioural PHY model for the simulated eye board (eyeboard.Board(model=...)).";

  py::class_<PhyModel, std::shared_ptr<PhyModel>>(
      m, "PhyModel",
      "PhyModel(done_after_polls=0, random_counts=False, seed=1, gates=False)\n\n"
      "Statistics block, calibration DAC port, phase mixer, rate/FSM inputs and an eye\n"
      "for lanes 0..3. Counts are deterministic unless random_counts is set.")
      .def(py::init([](int done_after_polls, bool random_counts, std::uint64_t seed, bool gates) {
             // Builds the ModelConfig from the keyword arguments; every other ModelConfig field,
             // the per-lane configs included, keeps its default.
             phymodel::ModelConfig c;
             c.done_after_polls = done_after_polls;
             c.random_counts = random_counts;
             c.seed = seed;
             c.gates = gates;
             return std::make_shared<PhyModel>(c);
           }),
           py::arg("done_after_polls") = 0, py::arg("random_counts") = false, py::arg("seed") = 1,
           py::arg("gates") = false)
      .def_property_readonly(
          "__eyeboard_behaviour__",
          [](const std::shared_ptr<PhyModel>& self) { return eyeboard::make_behaviour_capsule(self); })
      .def(
          "board",
          [](const py::object& self, bool strict) {
            // eyeboard is imported at call time, and the Python object itself is passed as the
            // model, so the new board gets this very instance rather than a copy.
            return py::module_::import("eyeboard").attr("Board")(py::arg("model") = self, py::arg("strict") = strict);
          },
          py::arg("strict") = false, "A new eyeboard.Board with this model plugged in.")
      .def_property(
          "done_after_polls", [](const PhyModel& s) { return s.config().done_after_polls; },
          [](PhyModel& s, int n) {
            // Copies the whole config, changes one field and stores it back. set_config reseeds
            // the generator only when the seed changes, so toggling this property leaves the
            // random stream where it is.
            auto c = s.config();
            c.done_after_polls = n;
            s.set_config(c);
          },
          "Reads of RX_STAT_SMPL_CNT1 before the done bit sets (negative: never).")
      .def_property(
          "random_counts", [](const PhyModel& s) { return s.config().random_counts; },
          [](PhyModel& s, bool on) {
            // Same copy-and-store pattern; the new setting takes effect at the next START, because
            // draw reads it when a window opens.
            auto c = s.config();
            c.random_counts = on;
            s.set_config(c);
          })
      .def(
          "plant_dac_threshold",
          [](PhyModel& s, int lane, int select, int code) {
            // Feeds ComparatorSource: with IQ sensing off, the comparator rate is 0.5 when the
            // latched code on `select` equals this threshold. A select with no planted threshold
            // uses kSlicerLevel.
            edit_lane(s, lane, [&](LaneConfig& c) { c.dac_threshold[select] = code; });
          },
          py::arg("lane"), py::arg("select"), py::arg("code"),
          "The calibration comparator sees half its samples high at `code` on DAC `select`.")
      .def(
          "plant_iqc_index",
          [](PhyModel& s, int lane, int index) { edit_lane(s, lane, [&](LaneConfig& c) { c.iqc_index = index; }); },
          py::arg("lane"), py::arg("index"))
      .def(
          "set_eye",
          [](PhyModel& s, int lane, double centre, double height, double width, double noise, double skew) {
            // Outside this open range one half-opening, width/2 x (1 ± skew), would be zero or
            // negative.
            if (skew <= -1.0 || skew >= 1.0) throw py::value_error("skew must lie strictly between -1 and 1");
            edit_lane(s, lane, [&](LaneConfig& c) { c.eye = {centre, height, width, noise, skew}; });
          },
          py::arg("lane"), py::arg("centre") = 20.0, py::arg("height") = 120.0, py::arg("width") = 0.7,
          py::arg("noise") = 8.0, py::arg("skew") = 0.0,
          "The eye: centre (phase index; a larger index samples earlier), level at the centre (DAC codes),\n"
          "opening at the slicer zero (unit intervals), noise sigma (codes), skew (late half-opening\n"
          "width/2 x (1 + skew), early one width/2 x (1 - skew)).")
      .def(
          "plant_slicer_zero",
          [](PhyModel& s, int lane, int select, double zero_1x, py::object zero_0x) {
            // Only the two zeros change. A select with no entry yet gets a default-constructed
            // SlicerLevels through operator[], and zero_0x falls back to zero_1x when None is
            // passed.
            edit_lane(s, lane, [&](LaneConfig& c) {
              phymodel::SlicerLevels& levels = c.slicers[select];
              levels.zero_1x = zero_1x;
              levels.zero_0x = zero_0x.is_none() ? zero_1x : zero_0x.cast<double>();
            });
          },
          py::arg("lane"), py::arg("select"), py::arg("zero_1x"), py::arg("zero_0x") = py::none(),
          "The DAC code at which slicer `select` sits at the signal's zero, for the 1X and 0X patterns\n"
          "(the zeros of plant_slicer, its other levels kept).")
      .def(
          "slicer_zeros",
          [](const PhyModel& s, int lane) {
            // Lane is checked first so a bad lane raises IndexError; the dict is filled in the key
            // order of the slicer map.
            check_lane(lane);
            py::dict out;
            for (const auto& [select, levels] : s.lane_config(lane).slicers) {
              out[py::int_(select)] = py::make_tuple(levels.zero_1x, levels.zero_0x);
            }
            return out;
          },
          py::arg("lane"), "Planted slicer zeros: {select: (zero_1x, zero_0x)}.")
      .def(
          "expected_ratio",
          [](const PhyModel& s, int lane, int mixer_index, int even_code, int odd_code, int pattern, int pattern_mask,
             std::uint32_t data_mask, int rate, bool error_path, int turns) {
            // Evaluates the eye on a snapshot copy of the lane's config, so no window is opened
            // and no state changes. turns and mixer_index are combined by unwrapped_phase into a
            // phase that can pass beyond one turn of the mixer. The default data_mask 0xFFFFF
            // covers all 20 bits, which in the model selects the union of the even and odd pattern
            // sets.
            check_lane(lane);
            phymodel::EyeQuery q;
            q.phase = phymodel::unwrapped_phase(mixer_index, turns);
            q.rate = rate;
            q.error_path = error_path;
            q.even_code = even_code;
            q.odd_code = odd_code;
            q.data_mask = data_mask;
            q.pattern = pattern;
            q.pattern_mask = pattern_mask;
            return phymodel::expected_ratio(s.lane_config(lane), q);
          },
          py::arg("lane"), py::arg("mixer_index"), py::arg("even_code"), py::arg("odd_code"), py::arg("pattern"),
          py::arg("pattern_mask") = 6, py::arg("data_mask") = 0xFFFFF, py::arg("rate") = 0,
          py::arg("error_path") = false, py::arg("turns") = 0,
          "Expected fraction of counted samples that counter 3 counts in an eye window (correlation\n"
          "mode, source 4) with the active slicers at these codes and the mixer at this position.")
      .def(
          "set_patterns",
          [](PhyModel& s, int lane, std::set<int> even, std::set<int> odd) {
            // Replaces both sets. When a window opens, data mask 0xAAAAA reads only the even set,
            // 0x55555 only the odd set, and any other mask reads both.
            edit_lane(s, lane, [&](LaneConfig& c) {
              c.patterns_even = std::move(even);
              c.patterns_odd = std::move(odd);
            });
          },
          py::arg("lane"), py::arg("even"), py::arg("odd"))
      .def(
          "set_inputs",
          [](PhyModel& s, int lane, py::object rate, py::object adapt_sel, py::object dfe_bypass,
             py::object vco_config) {
            // Only the arguments given change; None keeps the planted value. on_read returns these
            // values from the ASIC, VCO and PCS registers, and asic_rate is also the window's rate
            // unless the rate override is enabled.
            edit_lane(s, lane, [&](LaneConfig& c) {
              if (!rate.is_none()) c.asic_rate = rate.cast<int>();
              if (!adapt_sel.is_none()) c.adapt_sel = adapt_sel.cast<int>();
              if (!dfe_bypass.is_none()) c.asic_dfe_bypass = dfe_bypass.cast<int>();
              if (!vco_config.is_none()) c.asic_vco_config = vco_config.cast<int>();
            });
          },
          py::arg("lane"), py::arg("rate") = py::none(), py::arg("adapt_sel") = py::none(),
          py::arg("dfe_bypass") = py::none(), py::arg("vco_config") = py::none(),
          "Planted read-only inputs: ASIC rate, adapt select, DFE bypass, VCO configuration.")
      .def(
          "fsm_read_fails",
          [](PhyModel& s, int lane, bool on) { edit_lane(s, lane, [&](LaneConfig& c) { c.fsm_read_fails = on; }); },
          py::arg("lane"), py::arg("on") = true)
      .def(
          "force_counters",
          [](PhyModel& s, int lane, py::object samp, py::object corr, py::object cnt1) {
            // All three fields are replaced on every call, so an omitted argument turns the
            // forcing for that counter off. A forced value replaces the drawn count only when the
            // counter is read.
            edit_lane(s, lane, [&](LaneConfig& c) {
              c.force_samp = counter(samp);
              c.force_corr = counter(corr);
              c.force_cnt1 = counter(cnt1);
            });
          },
          py::arg("lane"), py::arg("samp") = py::none(), py::arg("corr") = py::none(), py::arg("cnt1") = py::none(),
          "Fixed counter values (None: counted).")
      .def_property(
          "gates", [](const PhyModel& s) { return s.config().gates; },
          [](PhyModel& s, bool on) {
            // With gates on, a window needs the statistics clock and enables to count, and DAC and
            // mixer latches need their override bits.
            auto c = s.config();
            c.gates = on;
            s.set_config(c);
          },
          "Routing gates: statistics clock and enables, measurement routes, DAC port and mixer overrides.")
      .def(
          "plant_slicer",
          [](PhyModel& s, int lane, int select, double zero_1x, py::object zero_0x, double half_opening, double sigma) {
            // Checked before the lane edit, so a bad sigma leaves the lane unchanged. The select's
            // SlicerLevels is overwritten whole, and zero_0x defaults to zero_1x as in
            // plant_slicer_zero.
            if (sigma <= 0.0) throw py::value_error("sigma must be positive");
            edit_lane(s, lane, [&](LaneConfig& c) {
              c.slicers[select] = {zero_1x, zero_0x.is_none() ? zero_1x : zero_0x.cast<double>(), half_opening, sigma};
            });
          },
          py::arg("lane"), py::arg("select"), py::arg("zero_1x"), py::arg("zero_0x") = py::none(),
          py::arg("half_opening") = 40.0, py::arg("sigma") = 4.0,
          "Slicer levels of DAC `select`: zeros of the 1X/full and 0X patterns, half-opening, noise.")
      .def(
          "plant_alignment",
          [](PhyModel& s, int lane, int depth, int offset) {
            // Rejected before anything is stored, so the lane keeps its previous alignment.
            if (depth < 1) throw py::value_error("depth must be at least 1");
            edit_lane(s, lane, [&](LaneConfig& c) {
              c.align_depth = depth;
              c.align_offset = offset;
            });
          },
          py::arg("lane"), py::arg("depth"), py::arg("offset") = 0,
          "Correlation sees the eye only when the rotation in UI plus `offset` is 0 modulo `depth`.")
      .def(
          "script_counts",
          [](PhyModel& s, int lane, const std::vector<std::pair<int, int>>& pairs) {
            // Every pair is validated before anything is queued, so one out-of-range value rejects
            // the whole list and the script is left as it was.
            check_lane(lane);
            for (const auto& [corr, samp] : pairs) {
              (void)counter(py::int_(corr));
              (void)counter(py::int_(samp));
            }
            // Appended after any pairs already queued. start_window takes one pair, in order, for
            // each START in source 4 with correlation mode on.
            s.script_counts(lane, pairs);
          },
          py::arg("lane"), py::arg("pairs"),
          "(correlation, sample) counts for the next correlation-mode windows, one pair per START.")
      .def(
          "scripted_left",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            // The count of queued pairs that no START has used yet.
            return s.scripted_left(lane);
          },
          py::arg("lane"))
      .def(
          "rotation",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            // Sum of the signed shortest steps between known positions. For example, latches at 78
            // and then 2 add +4.
            return s.rotation(lane);
          },
          py::arg("lane"), "The mixer's unwrapped rotation since the first latch, in positions.")
      .def(
          "mixer_index",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            // Takes the value latch_mixer last stored: -1 after a latch whose code is not in the
            // mixer table.
            return s.mixer_index(lane);
          },
          py::arg("lane"))
      .def(
          "mixer_code",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            return s.mixer_code(lane);
          },
          py::arg("lane"))
      .def(
          "far_moves",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            // Distance is measured around the circle, so a move from 79 to 0 is one position and
            // does not count.
            return s.far_moves(lane);
          },
          py::arg("lane"), "Mixer latches that moved more than one table position.")
      .def(
          "latches",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            // Counts every latch that got past the gate check, including latches whose code is not
            // in the table.
            return s.latches(lane);
          },
          py::arg("lane"))
      .def(
          "dac_codes",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            // A copy of the lane's select-to-code map; a select is present only after a DAC enable
            // strobe latched it.
            return s.dac_codes(lane);
          },
          py::arg("lane"), "Latched calibration DAC codes by select.")
      .def(
          "windows",
          [](const PhyModel& s, int lane) {
            check_lane(lane);
            // Counts the STARTs that opened a window since construction or the last reset.
            return s.windows(lane);
          },
          py::arg("lane"), "Statistics windows started.");

  // 80 distinct codes; a code's position in this list is the mixer index that latch_mixer records.
  m.def("mixer_codes", &phymodel::mixer_codes, "The phase mixer's 80 codes by position.");
  m.def(
      "named_trace",
      [](const py::object& board) {
        py::list out;
        // Each trace entry is indexed as a (kind, address, data) tuple. The address is replaced by
        // the PHY map's register name when register_name finds one, and stays numeric when it
        // returns an empty string.
        for (py::handle a : board.attr("trace")) {
          auto t = a.cast<py::tuple>();
          const auto addr = t[1].cast<std::uint32_t>();
          std::string name = phymodel::register_name(addr);
          out.append(py::make_tuple(t[0], name.empty() ? py::object(t[1]) : py::object(py::str(name)), t[2]));
        }
        return out;
      },
      py::arg("board"), "The board's word trace with register names: (kind, dotted register name or address, data).");
}
