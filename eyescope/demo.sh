#!/usr/bin/env bash
# eyescope/demo.sh <build-dir>: the eye-scope core on the simulated board with
# the PHY model: rate query, DAC-code and IQ-correction searches against planted
# values, a phase-mixer walk, the misalignment check and the exit; then a whole
# receiver bring-up (demo_bringup.py). The IQ-correction search's own lines
# (one per step) go to build/demo/eyescope-iqc-search.log.
set -euo pipefail
build=$(cd "$1" && pwd)
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
mkdir -p "$build/demo"
export EYESCOPE_DEMO_LOG="$build/demo/eyescope-iqc-search.log"
/usr/bin/python3 - <<'PY'
import contextlib
import os

import csrmap
import phymodel
import t24_Vistra_0v3 as tv

model = phymodel.PhyModel(done_after_polls=3)
model.set_inputs(0, rate=0, adapt_sel=1)
model.plant_dac_threshold(0, 22, 287)
model.plant_iqc_index(0, 77)
board = model.board()
regfile = csrmap.CsrMap()
regfile.bind(board)

params = tv.t24_scope_parms()
params.demo = 0          # wait for the statistics done bit (the model sets it after 3 polls)
scope = tv.t24_Vistra(regfile, scope_params=params)
print("phy_rate() ->", scope.phy_rate())

for name, value in (("_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN", 1), ("_RX_STAT_LD_VAL_1_SC1_LD_VAL", 2047),
                    ("_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", 1),
                    ("_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", 22)):
    regfile.asr("LANE0" + name, value)
board.clear_trace()
code = scope.t24_scope_dac_search(0)
print("DAC-code search: planted 287, found %s (%d board accesses)" % (code, len(board.trace)))

regfile.asr("LANE0_ANA_RX_ANA_IQ_SENSE_EN", 1)
rec = tv.scope_iqc_search()
rec.reg_iqc_val, rec.reg_iqc_clk, rec.reg_iqc_enb = ("_ANA_RX_ANA_IQC_BYP_OVRD_VAL",
                                                     "_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL",
                                                     "_ANA_RX_ANA_IQC_BYP_OVRD_EN")
rec.init_iqc_code = 3
scope.debug = 99
log = os.environ["EYESCOPE_DEMO_LOG"]
with open(log, "w") as f, contextlib.redirect_stdout(f):
    idx = scope.t24_scope_iqc_search(0, scope.pmix_code_space, rec)
scope.debug = 1
with open(log) as f:
    steps = sum(1 for _ in f)
print("IQ-correction search: planted 77, start 3 (wraps past the table end), found", idx)
print("  (its %d step lines are in %s)" % (steps, log))

rec.init_iqc_code, rec.num_iqc_steps, rec.incdec = idx, 5, 1
print("walk 5 positions from %d -> %d (mixer at position %d, code %d)" % (
    idx, scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec), model.mixer_index(0), model.mixer_code(0)))

model.force_counters(0, samp=2048, corr=1024, cnt1=1024)
print("misalignment flag with counters 1024/1024/2048:", scope.t24_meas_misalign(0))

scope.pcs, scope.fsm_state, scope.iqc_parms = 1, 0x0123, rec
board.clear_trace()
scope.t24_exit_scope()
print("exit: %d board writes, FSM override restored to 0x%04x" % (
    sum(1 for a in board.trace if a[0] == "W"), board.peek(0x2060)))
PY
echo
/usr/bin/python3 "$(dirname "$0")/demo_bringup.py"
