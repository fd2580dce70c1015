"""Cost of the eye-scope's searches on the PHY model.

Road: t24_Vistra method -> agr/asr -> CsrMap -> Register -> eyeboard.Board -> phymodel.
Reference, measured in the same run: a bare Python call into the board (readreg).
"""
import phymodel
import t24_Vistra_0v3 as tv
from benchlib import best_of, count_accesses, report, scope_on_model

RUNS = 20
BARE_CALLS = 20000


def rig():
    model = phymodel.PhyModel()
    return (model,) + scope_on_model(model)


def setup(regfile, iq):
    for name, value in (("LANE0_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN", 1), ("LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL", 2047),
                        ("LANE0_ANA_RX_ANA_IQ_SENSE_EN", 1 if iq else 0),
                        ("LANE0_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", 22)):
        regfile.asr(name, value)


def iqc_parms(start):
    r = tv.scope_iqc_search()
    r.reg_iqc_val = "_ANA_RX_ANA_IQC_BYP_OVRD_VAL"
    r.reg_iqc_clk = "_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL"
    r.reg_iqc_enb = "_ANA_RX_ANA_IQC_BYP_OVRD_EN"
    r.init_iqc_code = start
    return r


def measure(name, run, regfile, board, scope, expect):
    found, named = count_accesses(scope, regfile, run)
    assert found == expect
    before = board.access_count
    results = []
    us_search = best_of(lambda: results.append(run()), RUNS) * 1e6
    assert results == [expect] * RUNS
    words = (board.access_count - before) // RUNS
    return name, named, words, us_search, us_search / named


def main():
    model, board, regfile, scope = rig()
    model.plant_dac_threshold(0, 22, 300)
    setup(regfile, iq=False)
    dac = measure("DAC-code search", lambda: scope.t24_scope_dac_search(0), regfile, board, scope, 300)
    model.plant_iqc_index(0, 50)
    setup(regfile, iq=True)
    table = scope.pmix_code_space
    iqc = measure("IQ-correction search", lambda: scope.t24_scope_iqc_search(0, table, iqc_parms(40)),
                  regfile, board, scope, 50)

    readreg = board.readreg
    bare_us = best_of(lambda: readreg(0x1100), 5, inner=BARE_CALLS // 5) * 1e6

    print("eye-scope searches on the PHY model (best of %d runs each)" % RUNS)
    for name, named, words, us_search, us_access in (dac, iqc):
        print("  %-22s %4d register accesses by name, %4d board word accesses, %9.1f us per search, "
              "%6.2f us per access" % (name, named, words, us_search, us_access))
    print("  reference: bare Python call into the board (readreg): %.3f us per call" % bare_us)
    for name, named, words, us_search, us_access in (dac, iqc):
        report("%s, per access" % name, us_access, "bare board.readreg call", bare_us, "us")


if __name__ == "__main__":
    main()
