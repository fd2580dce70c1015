"""t24_scope_run against a recording register file: what it reads from the
object, the results dictionary, access counts, cancels, failures and the
plotter hand-off."""
import numpy as np
import pytest

import t24_Vistra_0v3 as tv
from conftest import BYP, UI, SweepFile, set_bring_up

L = "LANE0"
CORR = L + "_RX_STAT_STAT_CNT_3_STAT_CNT_3"
SAMP = L + "_RX_STAT_SMPL_CNT1_SMPL_CNT1_14_0"
DONE = L + "_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE"
DAC = L + "_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL"


class Plotter:
    def __init__(self):
        self.calls = []

    def update_rt_fig(self, x_axis, y_axis, data, *rest):
        self.calls.append((x_axis, y_axis, np.array(data, copy=True), rest))


def counts(rf, corr=1024, samp=2048):
    rf.scripts[CORR] = corr if callable(corr) else (lambda: corr)
    rf.scripts[SAMP] = lambda: samp


def small(params=None, dac_step=38):
    p = params or tv.t24_scope_parms()
    p.dac_step = dac_step  # 10 rows around the calibrated codes 300/200/310/190
    return p


def test_results_dictionary_keys_shapes_and_axes(sweep_scope, sweep_rf):
    counts(sweep_rf, corr=lambda: sweep_rf.values[DAC])
    r = sweep_scope.t24_scope_run(small())
    assert list(r) == ["x_axis", "y_axis", "comb_vals", "comb_vals_name", "vect_patt_vals", "vect_patt_names",
                       "vect_comb_vals", "vect_comb_names"]
    assert r["comb_vals_name"] == "" and r["vect_patt_names"] == [] and r["vect_comb_names"] == []
    assert r["vect_patt_names"] is not r["vect_comb_names"]
    D, N = 10, 27
    assert r["x_axis"].shape == (N,) and r["y_axis"].shape == (D - 1,)
    np.testing.assert_allclose(r["x_axis"], (np.arange(N) - 17) * 2 / 35, atol=1e-12)
    np.testing.assert_allclose(r["y_axis"], (-0.5 + np.arange(D - 1) / (D - 1)) * 475.0)
    assert r["comb_vals"].shape == (D - 1, N) and r["comb_vals"].dtype == np.float64
    assert r["vect_patt_vals"].shape == (4, D - 1, N)
    one_x, zero_x = r["vect_comb_vals"]
    assert one_x.shape == zero_x.shape == (D - 1, N)
    # Independent arithmetic on the raw ratios: the ratio is the odd slicer's code / 2048.
    d = np.abs(np.diff(np.array([[[(38 * row - 190 + (310 if p >= 4 else 190)) / 2048] * N for row in range(D)]
                                 for p in (0, 2, 4, 6)]), axis=1))
    np.testing.assert_allclose(r["vect_patt_vals"], d)
    xd = d.sum(axis=0)
    smooth = xd.copy()
    smooth[2:D - 2] = xd[1:D - 3] + xd[2:D - 2] + xd[3:D - 1]
    np.testing.assert_allclose(r["comb_vals"], smooth)
    pair = d[3] + d[2]
    smooth_b = pair.copy()
    smooth_b[2:D - 3] = pair[1:D - 4] + pair[2:D - 3] + pair[3:D - 2]
    np.testing.assert_allclose(one_x, smooth_b)


@pytest.mark.parametrize("patterns,byp,want", [
    ((0, 2, 4, 6), 1, "zero"), ((0, 2), 0, "zero"), ((0, 2, 4), 0, "1x empty"), ((2, 4, 6), 0, "0x empty")],
    ids=["bypassed", "two patterns", "no pattern 6", "no pattern 0"])
def test_pair_sums(sweep_rf, capsys, patterns, byp, want):
    scope = set_bring_up(tv.t24_Vistra(sweep_rf), patterns=patterns, byp_rx=byp)
    counts(sweep_rf)
    r = scope.t24_scope_run(small())
    if want == "zero":
        assert r["vect_comb_vals"] == 0 and type(r["vect_comb_vals"]) is int
        return
    one_x, zero_x = r["vect_comb_vals"]
    empty, full = (one_x, zero_x) if want == "1x empty" else (zero_x, one_x)
    assert empty.shape == (0, 9, 27)
    assert full.shape == (9, 27)


def test_three_patterns_plot_as_combinations(sweep_rf, capsys):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import Vistra_plotter

    scope = set_bring_up(tv.t24_Vistra(sweep_rf), patterns=(0, 2, 4))
    counts(sweep_rf, corr=lambda: sweep_rf.values[DAC])
    r = scope.t24_scope_run(small())
    p = Vistra_plotter.Vistra_plotter(None)
    try:
        p.plot_comb_fig(r["x_axis"], r["y_axis"], r["vect_comb_vals"], titles_vec=["1X", "0X"])
        assert len(p.comb_ax) == 2
        assert len(p.comb_ax[0].collections) == 0 and len(p.comb_ax[1].collections) == 1
    finally:
        plt.close("all")


def test_access_counts_follow_the_formula(sweep_rf, capsys):
    scope = set_bring_up(tv.t24_Vistra(sweep_rf), patterns=(2, 6))
    counts(sweep_rf)
    scope.demo = 0
    polls = {"left": 2}

    def done():  # every measurement polls twice
        polls["left"] -= 1
        if polls["left"] == 0:
            polls["left"] = 2
            return 1
        return 0
    sweep_rf.scripts[DONE] = done
    p = small(dac_step=20)
    p.data_msk = "even"
    p.sample_loop = 3
    p.dac_step_offset = 2
    r = scope.t24_scope_run(p)
    P, N, D = 2, len(r["x_axis"]), len(r["y_axis"]) + 1
    R, m, k, S = D - 4, 1, 2, 1
    W = sum(1 for kind, name, _ in sweep_rf.log if kind == "W" and name == L + BYP[0]) // P
    assert sweep_rf.accesses() == P * (27 + 2 * m + 4 * W + k + R * N * (6 + S * (3 + k)))
    assert sum(1 for kind, _, _ in sweep_rf.log if kind == "F") == P * R * N * 2
    assert scope.iqc_parms.init_iqc_code is not None and scope.iqc_parms.incdec == 1


def test_a_point_is_programmed_as_two_flushed_groups(sweep_scope, sweep_rf):
    counts(sweep_rf)
    sweep_scope.t24_scope_run(small())
    log = sweep_rf.log
    first = next(i for i, a in enumerate(log) if a[0] == "D")
    assert [a[0] for a in log[first:first + 10]] == ["D", "Q", "Q", "Q", "F", "Q", "Q", "Q", "F", "D"]
    assert log[first][2] is True and log[first + 9][2] is False
    assert [a[2] for a in log[first + 1:first + 4]] == [33, 200 - 190, 1]  # pattern 0: the 0X codes
    assert [a[2] for a in log[first + 5:first + 8]] == [34, 190 - 190, 1]
    assert sweep_rf.delayed_write is False


@pytest.mark.parametrize("place", range(7), ids=["pattern", "reference wait", "walk in", "column", "row",
                                                  "point wait", "walk back"])
def test_cancel_at_each_place_returns_none(sweep_rf, capsys, place):
    scope = set_bring_up(tv.t24_Vistra(sweep_rf), patterns=(4,))
    counts(sweep_rf)
    sweep_rf.values[DONE] = 1
    scope.demo = 0
    # Cancel checks: pattern 1, reference wait 2, walk-in 3..20, then per column
    # 1 + rows x 2 (10 rows), then the walk back.
    target = [1, 2, 11, 21, 22, 23, 2 + 18 + 27 * 21 + 1][place]
    ui = UI(cancel=lambda: ui.reads == target)
    scope.ui = ui
    plotter = Plotter()
    scope.plotter = plotter
    assert scope.t24_scope_run(small()) is None
    assert ui.reads == target
    assert sweep_rf.delayed_write is False
    assert len(plotter.calls) == (27 if place == 6 else 0)


def test_zero_samples_raise_zero_division(sweep_scope, sweep_rf):
    counts(sweep_rf, corr=3, samp=0)
    with pytest.raises(ZeroDivisionError):
        sweep_scope.t24_scope_run(small())
    assert sweep_rf.delayed_write is False


def test_a_failing_flush_leaves_delayed_write_off(sweep_scope, sweep_rf):
    from eye.register import BoardError
    counts(sweep_rf)
    sweep_rf.flush_error = BoardError("Not Binded to Board")
    with pytest.raises(BoardError):
        sweep_scope.t24_scope_run(small())
    assert sweep_rf.delayed_write is False
    assert sweep_rf.log[-1] == ("D", "delayed_write", False)


def test_plotter_gets_p_times_n_frames(sweep_scope, sweep_rf):
    counts(sweep_rf, corr=lambda: sweep_rf.values[DAC])
    plotter = Plotter()
    sweep_scope.plotter = plotter
    r = sweep_scope.t24_scope_run(small())
    assert len(plotter.calls) == 4 * 27
    for x, y, data, rest in plotter.calls:
        assert data.shape == (9, 27) and rest == ()
        assert x is r["x_axis"] and y is r["y_axis"]
    assert np.count_nonzero(plotter.calls[0][2][:, 1:]) == 0  # fills in column by column
    np.testing.assert_array_equal(plotter.calls[-1][2], r["comb_vals"])


def test_debug_line_and_record_replacement(sweep_rf, capsys):
    scope = set_bring_up(tv.t24_Vistra(sweep_rf), patterns=(6,))
    capsys.readouterr()
    counts(sweep_rf, corr=1000, samp=2048)
    p = small()
    p.lane = 2
    sweep_rf.scripts[CORR.replace("LANE0", "LANE2")] = lambda: 1000
    sweep_rf.scripts[SAMP.replace("LANE0", "LANE2")] = lambda: 2048
    scope.t24_scope_run(scope_parms=p)
    assert scope.params is p
    assert capsys.readouterr().out == "EYE PLOT: pattern =  6, corr =  0.488\n\n"
    assert all(name.startswith("LANE2") for kind, name, _ in sweep_rf.log if kind in "WRQ")
    scope.debug = 0
    scope.t24_scope_run()
    assert capsys.readouterr().out == ""


def test_missing_bring_up_is_an_attribute_error_before_any_access(sweep_rf, capsys):
    scope = tv.t24_Vistra(sweep_rf)
    with pytest.raises(AttributeError):
        scope.t24_scope_run()
    assert sweep_rf.log == []


@pytest.mark.parametrize("edit,error", [
    (lambda s, p: setattr(p, "dac_step", 0), ZeroDivisionError),
    (lambda s, p: setattr(p, "phs_step", 0), ZeroDivisionError),
    (lambda s, p: setattr(s, "cal_slc_odd_0x_code", 0), ValueError),
    (lambda s, p: setattr(p, "dac_step", "2"), TypeError)],
    ids=["dac_step 0", "phs_step 0", "code at 0", "text step"])
def test_bad_geometry_fails_before_any_access(sweep_scope, sweep_rf, edit, error):
    p = tv.t24_scope_parms()
    edit(sweep_scope, p)
    with pytest.raises(error):
        sweep_scope.t24_scope_run(p)
    assert sweep_rf.log == []


def test_sample_loop_zero_and_skipped_rows(sweep_scope, sweep_rf):
    counts(sweep_rf, corr=0)
    p = small()
    p.sample_loop = 0
    r = sweep_scope.t24_scope_run(p)
    starts = sum(1 for kind, name, _ in sweep_rf.log if name == L + "_RX_STAT_LD_VAL_1_SC1_START")
    assert starts == 4  # the reference measurements only
    assert not r["vect_patt_vals"].any()


def test_empty_pattern_list(sweep_rf, capsys):
    scope = set_bring_up(tv.t24_Vistra(sweep_rf), patterns=())
    plotter = Plotter()
    scope.plotter = plotter
    r = scope.t24_scope_run(small())
    assert sweep_rf.log == [] and plotter.calls == []
    assert r["vect_patt_vals"].shape == (0, 9, 27) and r["vect_comb_vals"] == 0
    assert not r["comb_vals"].any()


# ---- on the real register file ----

def test_unknown_lane_raises_before_any_board_access(rig):
    model, board, regfile, scope = rig
    set_bring_up(scope)
    p = small()
    p.lane = 7
    board.clear_trace()
    with pytest.raises(ValueError, match="LANE7_"):
        scope.t24_scope_run(p)
    assert board.trace == []


class FlakyFlush:
    """The register file as the sweep sees it through `regfile`, with its
    third flush failing."""

    def __init__(self, real):
        self.real, self.flushes = real, 0

    @property
    def delayed_write(self):
        return self.real.delayed_write

    @delayed_write.setter
    def delayed_write(self, value):
        self.real.delayed_write = value

    def flush(self):
        self.flushes += 1
        if self.flushes == 3:
            raise RuntimeError("link dropped")
        self.real.flush()


def test_after_a_flush_failure_the_exit_reaches_the_board(rig):
    model, board, regfile, scope = rig
    set_bring_up(scope)
    scope.pcs = 0
    scope.regfile = FlakyFlush(regfile)
    with pytest.raises(RuntimeError, match="link dropped"):
        scope.t24_scope_run(small())
    assert regfile.delayed_write is False
    scope.regfile = regfile
    board.clear_trace()
    scope.t24_exit_scope()
    assert sum(1 for a in board.trace if a[0] == "W") >= 7


def test_positions_held_as_whole_floats_are_taken(sweep_scope, sweep_rf):
    counts(sweep_rf)
    sweep_scope.phs_code = sweep_scope.phs_code_space[36]  # a numpy float, as the table holds it
    assert sweep_scope.t24_scope_run(small()) is not None
    sweep_scope.phs_code = 32.5
    with pytest.raises(TypeError):
        sweep_scope.t24_scope_run(small())
