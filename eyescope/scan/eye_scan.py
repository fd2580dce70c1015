"""The road of one eye scan on the simulated board, under a run journal.

CsrMap bound to a board with the PHY model, Vistra_plotter, t24_Vistra,
bring-up, the sweep with a live column update after every phase column, the
pattern and combination figures saved as PNG files, then the exit. The model's
eye is planted here; the measured opening is printed beside it.

Bring-up (t24_scope_init) is used when the module has it; otherwise the lane
is put in scope mode here with bring-up's writes and results, its calibrated
slicer codes taken as the planted slicer zeros.
"""
import os
import sys

import numpy as np

PLANT = dict(centre=40.0, height=110.0, width=0.6, noise=6.0)  # phase index, codes, UI, codes
ZEROS = {33: (262, 247), 34: (251, 266), 25: (270, 270), 29: (244, 244)}  # select: (1X, 0X)
BYP = ("_ANA_RX_ANA_IQC_BYP_OVRD_VAL", "_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL", "_ANA_RX_ANA_IQC_BYP_OVRD_EN")
DATA = ("_ANA_RX_ANA_IQC_DATA_OVRD_VAL", "_ANA_RX_ANA_IQC_DATA_ADJUST_CLK_VAL", "_ANA_RX_ANA_IQC_DATA_OVRD_EN")


def plant_zeros(model, lane, zeros):
    """The slicer zeros, for the eye and for bring-up's slicer calibration."""
    for select, (one_x, zero_x) in zeros.items():
        model.plant_slicer_zero(lane, select, one_x, zero_x)
        if hasattr(model, "plant_slicer"):
            model.plant_slicer(lane, select, one_x, zero_x)


def planted_model():
    """A PHY model with this scan's eye and slicer zeros planted on lane 0."""
    import phymodel

    model = phymodel.PhyModel()
    model.set_eye(0, **PLANT)
    plant_zeros(model, 0, ZEROS)
    return model


def eye_opening(results):
    """Opening of the summed eye map: the widest run of columns quiet at 0 mV
    (its derivative below half that row's peak), its width in UI, and the
    largest distance between the strongest rows above and below 0 mV in it."""
    x, y, xd = results["x_axis"], results["y_axis"], np.asarray(results["comb_vals"])
    r0 = int(np.argmin(np.abs(y)))
    quiet = xd[r0] < 0.5 * xd[r0].max()
    best, start = (0, 0), None
    for k, q in enumerate(list(quiet) + [False]):
        if q and start is None:
            start = k
        elif not q and start is not None:
            if k - start > best[1] - best[0]:
                best = (start, k)
            start = None
    lo, hi = best
    heights = [y[r0 + int(np.argmax(xd[r0:, k]))] - y[int(np.argmax(xd[:r0 + 1, k]))] for k in range(lo, hi)]
    if not heights:
        return dict(height_mv=0.0, width_ui=0.0, centre_ui=float("nan"), columns=(lo, hi))
    k_centre = lo + int(np.argmax(heights))
    return dict(height_mv=float(max(heights)), width_ui=float((hi - lo) * (x[1] - x[0])),
                centre_ui=float(x[k_centre]), columns=(lo, hi))


def mv_per_code(results, dac_step):
    y = results["y_axis"]
    return (y[1] - y[0]) / dac_step


def stand_in_bring_up(scope, regfile, model, lane=0, byp=0, iqc=36, patterns=(0, 2, 4, 6), rate=0):
    """What bring-up leaves on the lane and the object, with the planted zeros
    as the calibrated slicer codes."""
    import t24_Vistra_0v3 as tv

    L = "LANE%d" % lane
    if byp:
        regfile.asr(L + "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN", 1)
        regfile.asr(L + "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN_OVRD_EN", 1)
    else:
        regfile.asr(L + "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN", 1)
        regfile.asr(L + "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN", 1)
    regfile.asr(L + "_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", 1)
    path = DATA if byp else BYP
    regfile.asr(L + path[0], int(scope.pmix_code_space[iqc]))
    regfile.asr(L + path[2], 1)
    regfile.asr(L + path[1], 1)
    even, odd = (25, 29) if byp else (33, 34)
    cfg = model.slicer_zeros(lane)
    scope.iqc_code, scope.phs_code = iqc, int(scope.phs_code_space[iqc])
    scope.pttrn_list = np.array(patterns, dtype=np.int64)
    scope.byp_rx = byp
    scope.rate_rx = rate
    scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code = (int(round(z)) for z in cfg[even])
    scope.cal_slc_odd_1x_code, scope.cal_slc_odd_0x_code = (int(round(z)) for z in cfg[odd])
    scope.iqc_parms = tv.scope_iqc_search()
    scope.iqc_parms.reg_iqc_val, scope.iqc_parms.reg_iqc_clk, scope.iqc_parms.reg_iqc_enb = path
    scope.slc_evn_addr, scope.slc_odd_addr = even, odd
    scope.pcs = 0


def main(outdir="."):
    import csrmap
    import t24_Vistra_0v3 as tv
    from runjournal import RunJournal
    from Vistra_plotter import Vistra_plotter

    with RunJournal():
        model = planted_model()
        board = model.board()
        board.tracing = False
        regfile = csrmap.CsrMap()
        regfile.bind(board)
        plotter = Vistra_plotter(None)
        params = tv.t24_scope_parms()
        params.debug = 1  # bring-up's calibration results and the sweep's reference lines
        scope = tv.t24_Vistra(regfile, plotter, params)

        if hasattr(scope, "t24_scope_init"):
            scope.t24_scope_init()
        else:
            print("bring-up: stand-in (lane put in scope mode with bring-up's writes and results)")
            stand_in_bring_up(scope, regfile, model)
        print("calibrated slicer codes: even 1X/0X %d/%d, odd 1X/0X %d/%d, patterns %s" % (
            scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code, scope.cal_slc_odd_1x_code,
            scope.cal_slc_odd_0x_code, list(scope.pttrn_list)))

        before = board.access_count
        results = scope.t24_scope_run()
        print("sweep: %d patterns x %d columns x %d rows, %d board accesses" % (
            len(scope.pttrn_list), len(results["x_axis"]), len(results["y_axis"]) + 1,
            board.access_count - before))
        live = os.path.join(outdir, "eye_live.png")
        plotter.save(live)

        plotter.plot_pattern_fig(results["x_axis"], results["y_axis"], results["vect_patt_vals"],
                                 "eye per pattern", ["pattern %d" % p for p in scope.pttrn_list])
        patterns_png = os.path.join(outdir, "eye_patterns.png")
        plotter.save(patterns_png)
        combs_png = None
        if not isinstance(results["vect_comb_vals"], int):
            plotter.plot_comb_fig(results["x_axis"], results["y_axis"], results["vect_comb_vals"],
                                  "eye per pattern pair", ["1X (6 + 4)", "0X (2 + 0)"])
            combs_png = os.path.join(outdir, "eye_pairs.png")
            plotter.save(combs_png)
        plotter.close()

        got = eye_opening(results)
        planted_mv = 2 * PLANT["height"] * mv_per_code(results, params.dac_step)
        print("eye height: measured %.1f mV, planted %.1f mV (one row = %.1f mV)" % (
            got["height_mv"], planted_mv, results["y_axis"][1] - results["y_axis"][0]))
        print("eye width at 0 mV: measured %.3f UI, planted %.3f UI (one column = %.3f UI)" % (
            got["width_ui"], PLANT["width"], results["x_axis"][1] - results["x_axis"][0]))
        scope.t24_exit_scope()
        print("exit: lane restored, delayed writes %s" % ("off" if not regfile.delayed_write else "ON"))
        for path in (live, patterns_png, combs_png):
            if path:
                print("picture:", os.path.abspath(path))
    return results


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
