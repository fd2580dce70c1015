"""The eye sweep on the PHY model through the real register file: the matrices
against the model's own expected ratio, the measured opening against the
planted eye, its orientation, and codes the model does not accept."""
import math
import os
import sys

import numpy as np
import pytest

import t24_Vistra_0v3 as tv

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scan"))
from eye_scan import eye_opening, mv_per_code, plant_zeros, stand_in_bring_up  # noqa: E402

ZEROS = {33: (262, 247), 34: (251, 266), 25: (270, 270), 29: (244, 244)}


def scan_rig(capsys, eye=None, zeros=ZEROS, byp=0, rate=0, iqc=36, patterns=(0, 2, 4, 6)):
    import csrmap
    import phymodel

    model = phymodel.PhyModel()
    model.set_eye(0, **(eye or dict(centre=40.0, height=110.0, width=0.6, noise=6.0)))
    plant_zeros(model, 0, zeros)
    model.set_inputs(0, rate=rate)
    board = model.board()
    board.tracing = False
    regfile = csrmap.CsrMap()
    regfile.bind(board)
    scope = tv.t24_Vistra(regfile)
    stand_in_bring_up(scope, regfile, model, byp=byp, iqc=iqc, patterns=patterns, rate=rate)
    scope.debug = 0
    capsys.readouterr()
    return model, board, regfile, scope


def predicted_diffs(model, scope, params, data_mask=0xFFFFF):
    """|row differences| of the ratios the model's expected_ratio gives for
    every point the sweep visits, counted as the model counts (2048 samples)."""
    codes = [scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code, scope.cal_slc_odd_1x_code,
             scope.cal_slc_odd_0x_code]
    offset = min(512 - max(codes), min(codes))
    D = math.floor(2 * offset / params.dac_step)
    F = math.floor(35 / params.phs_step) + 1
    N = math.floor(1.5 / (params.phs_step / 35)) + 1
    n = params.stat_len
    out = []
    for p in scope.pttrn_list:
        one_x = int(p) & 4
        even = scope.cal_slc_evn_1x_code if one_x else scope.cal_slc_evn_0x_code
        odd = scope.cal_slc_odd_1x_code if one_x else scope.cal_slc_odd_0x_code
        m = np.zeros((D, N))
        for k in range(N):
            phase = (scope.phs_code + (F - 1 - k) * 2 ** scope.rate_rx * params.phs_step) % 70
            mixer = int(scope.iqc_code_space[phase])
            for r in range(D):
                row = params.dac_step * r - offset
                ratio = model.expected_ratio(0, mixer, even + row, odd + row, int(p), 6, data_mask,
                                             scope.rate_rx, bool(scope.byp_rx))
                m[r, k] = math.floor(ratio * n + 0.5) / n
        out.append(np.abs(np.diff(m, axis=0)))
    return np.array(out)


@pytest.mark.parametrize("byp,rate,msk,mask", [(0, 0, "all", 0xFFFFF), (1, 0, "even", 0xAAAAA),
                                               (0, 1, "odd", 0x55555)],
                         ids=["bypass path", "error path, even", "rate 1, odd"])
def test_matrices_equal_the_models_expected_ratio(capsys, byp, rate, msk, mask):
    model, board, regfile, scope = scan_rig(capsys, byp=byp, rate=rate)
    p = tv.t24_scope_parms()
    p.dac_step, p.phs_step, p.data_msk = 12, 3, msk
    r = scope.t24_scope_run(p)
    want = predicted_diffs(model, scope, p, mask)
    assert r["vect_patt_vals"].shape == want.shape
    np.testing.assert_allclose(r["vect_patt_vals"], want, rtol=0, atol=1e-12)
    assert model.mixer_index(0) == 36  # back where bring-up left it
    assert model.far_moves(0) == 0


@pytest.mark.parametrize("eye", [dict(centre=40.0, height=110.0, width=0.6, noise=6.0),
                                 dict(centre=36.0, height=70.0, width=0.45, noise=4.0),
                                 dict(centre=44.0, height=150.0, width=0.8, noise=8.0)],
                         ids=["demo eye", "small eye", "wide eye"])
def test_measured_opening_matches_the_planted_eye(capsys, eye):
    model, board, regfile, scope = scan_rig(capsys, eye=eye)
    p = tv.t24_scope_parms()
    p.dac_step = 4
    r = scope.t24_scope_run(p)
    got = eye_opening(r)
    row = r["y_axis"][1] - r["y_axis"][0]
    column = r["x_axis"][1] - r["x_axis"][0]
    assert abs(got["height_mv"] - 2 * eye["height"] * mv_per_code(r, p.dac_step)) <= row
    assert abs(got["width_ui"] - eye["width"]) <= column
    # The centre lies where the Part's labels put it: (start phase - centre) / 35.
    assert abs(got["centre_ui"] - (scope.phs_code - eye["centre"]) / 35) <= column


def test_an_asymmetric_eye_keeps_its_orientation(capsys):
    # Late half-opening 0.45 UI, early 0.15 UI: on the sweep's axis (time to
    # the right) the eye closes 0.15 UI left of its centre and 0.45 UI right.
    eye = dict(centre=40.0, height=110.0, width=0.6, noise=4.0, skew=0.5)
    model, board, regfile, scope = scan_rig(capsys, eye=eye)
    p = tv.t24_scope_parms()
    p.dac_step = 4
    r = scope.t24_scope_run(p)
    got = eye_opening(r)
    lo, hi = got["columns"]
    x = r["x_axis"]
    centre = (scope.phs_code - eye["centre"]) / 35
    column = x[1] - x[0]
    assert abs(x[lo] - (centre - 0.15)) <= column
    assert abs(x[hi - 1] - (centre + 0.45)) <= column
    assert abs(got["centre_ui"] - centre) <= column


def test_swapped_or_wrong_codes_move_or_lose_the_eye(capsys):
    model, board, regfile, scope = scan_rig(capsys, patterns=(4, 6))
    p = tv.t24_scope_parms()
    p.dac_step, p.data_msk = 4, "even"
    base = scope.t24_scope_run(p)
    good = eye_opening(base)
    # The even slicer's 1X and 0X codes swapped: the 1X patterns now sit
    # 262 - 247 = 15 codes below their zero, so the eye shows 15 codes higher.
    scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code = scope.cal_slc_evn_0x_code, scope.cal_slc_evn_1x_code
    swapped = scope.t24_scope_run(p)
    assert not np.allclose(swapped["comb_vals"], base["comb_vals"])
    y = base["y_axis"]
    r0 = int(np.argmin(np.abs(y)))

    def mid(res, k):
        xd = res["comb_vals"]
        return (y[r0 + int(np.argmax(xd[r0:, k]))] + y[int(np.argmax(xd[:r0 + 1, k]))]) / 2

    k = int(np.argmin(np.abs(base["x_axis"] - good["centre_ui"])))
    shift = mid(swapped, k) - mid(base, k)
    assert abs(shift - 15 * mv_per_code(base, 4)) <= y[1] - y[0]
    # The other path's selects: the active slicers never move, no eye at all.
    scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code = scope.cal_slc_evn_0x_code, scope.cal_slc_evn_1x_code
    scope.slc_evn_addr, scope.slc_odd_addr = 25, 29
    lost = scope.t24_scope_run(p)
    assert not lost["vect_patt_vals"].any()


@pytest.mark.parametrize("iqc,phs_step,rate", [(47, 2, 0), (79, 2, 1), (15, 35, 0)],
                         ids=["index 47", "index 79 at rate 1", "index 15, no walk-back step"])
def test_the_mixer_ends_on_bring_ups_exact_index(capsys, iqc, phs_step, rate):
    model, board, regfile, scope = scan_rig(capsys, iqc=iqc, rate=rate, patterns=(0, 6))
    p = tv.t24_scope_parms()
    p.dac_step, p.phs_step = 48, phs_step
    scope.t24_scope_run(p)
    assert model.mixer_index(0) == iqc
    assert model.far_moves(0) == 0
    assert scope.iqc_code == iqc and scope.phs_code == int(scope.phs_code_space[iqc])


@pytest.mark.skipif(not hasattr(tv.t24_Vistra, "t24_scope_init"), reason="bring-up not built")
@pytest.mark.parametrize("dfe_bypass", [0, 1], ids=["bypass slicers", "error slicers"])
def test_one_eye_scan_end_to_end(capsys, dfe_bypass):
    import csrmap
    import phymodel

    eye = dict(centre=40.0, height=110.0, width=0.6, noise=6.0)
    model = phymodel.PhyModel()
    model.set_eye(0, **eye)
    plant_zeros(model, 0, ZEROS)
    model.set_inputs(0, dfe_bypass=dfe_bypass)
    board = model.board()
    regfile = csrmap.CsrMap()
    regfile.bind(board)
    scope = tv.t24_Vistra(regfile)
    scope.t24_scope_init()
    even, odd = (25, 29) if dfe_bypass else (33, 34)
    assert (scope.slc_evn_addr, scope.slc_odd_addr) == (even, odd)
    if not dfe_bypass:  # the 0X members run only on the bypass path
        assert (scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code) == ZEROS[even]
        assert (scope.cal_slc_odd_1x_code, scope.cal_slc_odd_0x_code) == ZEROS[odd]
    start = model.mixer_index(0)
    assert start == scope.iqc_code
    p = tv.t24_scope_parms()
    p.dac_step = 4
    r = scope.t24_scope_run(p)
    assert model.mixer_index(0) == start
    got = eye_opening(r)
    assert abs(got["height_mv"] - 2 * eye["height"] * mv_per_code(r, 4)) <= r["y_axis"][1] - r["y_axis"][0]
    assert abs(got["width_ui"] - eye["width"]) <= r["x_axis"][1] - r["x_axis"][0]
    assert (r["vect_comb_vals"] == 0) == bool(dfe_bypass)
    scope.t24_exit_scope()
    assert not regfile.delayed_write
    assert regfile.agr("LANE0_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD") == 0
