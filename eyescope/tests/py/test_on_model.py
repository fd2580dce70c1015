"""The searches against the PHY model, through the real register file:
asr/agr -> CsrMap -> Register -> eyeboard.Board -> phymodel."""
import pytest

import t24_Vistra_0v3 as tv
from conftest import BYP, DATA, comparator_setup, iqc_record


@pytest.mark.parametrize("threshold", [1, 37, 200, 256, 300, 444, 510])
def test_dac_search_finds_the_planted_threshold(rig, threshold):
    model, board, regfile, scope = rig
    model.plant_dac_threshold(0, 22, threshold)
    comparator_setup(regfile, 0, select=22)
    assert scope.t24_scope_dac_search(0) == threshold
    assert model.dac_codes(0)[22] == threshold
    assert regfile.agr("LANE0_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL") == threshold


@pytest.mark.parametrize("lane,select,threshold", [(1, 18, 131), (3, 17, 389)])
def test_dac_search_on_other_lanes_and_dacs(rig, lane, select, threshold):
    model, board, regfile, scope = rig
    model.plant_dac_threshold(lane, select, threshold)
    comparator_setup(regfile, lane, select=select)
    assert scope.t24_scope_dac_search(lane) == threshold


def test_dac_search_bring_up_style_coarse_then_fine(rig):
    model, board, regfile, scope = rig
    model.plant_dac_threshold(0, 21, 333)
    comparator_setup(regfile, 0, select=21)
    rec = tv.scope_dac_search()
    rec.num_bin_steps, rec.num_lin_steps = 7, 0
    coarse = scope.t24_scope_dac_search(0, rec)
    assert coarse % 2 == 0 and abs(coarse - 333) <= 2
    rec.init_dac_code, rec.num_bin_steps, rec.num_lin_steps = coarse, 0, 16
    assert scope.t24_scope_dac_search(0, rec) == 333


@pytest.mark.parametrize("planted,start", [(36, 36), (40, 30), (20, 33), (5, 70), (75, 2), (0, 65)])
@pytest.mark.parametrize("path", [BYP, DATA])
def test_iqc_search_finds_the_planted_index(rig, planted, start, path):
    model, board, regfile, scope = rig
    model.plant_iqc_index(0, planted)
    comparator_setup(regfile, 0, iq=True)
    best = scope.t24_scope_iqc_search(0, scope.pmix_code_space, iqc_record(start, path))
    assert best == planted
    assert model.mixer_index(0) == planted
    assert model.far_moves(0) == 0


def test_iqc_search_that_wraps_past_the_table_end(rig):
    model, board, regfile, scope = rig
    model.plant_iqc_index(0, 78)
    comparator_setup(regfile, 0, iq=True)
    board.clear_trace()
    assert scope.t24_scope_iqc_search(0, scope.pmix_code_space, iqc_record(2)) == 78
    mixer_writes = {a[2] & 0xFF for a in board.trace if a[0] == "W" and a[1] == 0x116A}
    assert int(scope.pmix_code_space[79]) in mixer_writes and int(scope.pmix_code_space[0]) in mixer_writes
    assert model.mixer_index(0) == 78
    assert model.far_moves(0) == 0


def test_walk_moves_the_mixer_one_position_per_step(rig):
    model, board, regfile, scope = rig
    rec = iqc_record(78)
    rec.num_iqc_steps, rec.incdec = 3, 1
    assert scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec) == 1
    assert model.mixer_index(0) == 1
    rec.init_iqc_code, rec.num_iqc_steps = 1, -5
    assert scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec) == 76
    assert model.far_moves(0) == 0


@pytest.mark.parametrize("c1,c3,samp,flag", [(1024, 1024, 2048, 2), (512, 1024, 2048, 0), (1024, 1800, 2048, 1),
                                            (100, 2000, 2048, 1), (0, 0, 2048, 0)])
def test_misalignment_through_forced_counters(rig, c1, c3, samp, flag):
    model, board, regfile, scope = rig
    model.force_counters(2, samp=samp, corr=c3, cnt1=c1)
    assert scope.t24_meas_misalign(2) == flag


def test_misalignment_with_zero_samples(rig):
    model, board, regfile, scope = rig
    model.force_counters(0, samp=0)
    with pytest.raises(ZeroDivisionError):
        scope.t24_meas_misalign(0)


@pytest.mark.parametrize("ovrd,asic,adapt,gen", [(None, 0, 0, 3), (None, 0, 2, 5), (None, 1, 3, 3), (None, 3, 0, 1),
                                                 (2, 0, 0, 2), (None, 5, 0, -1)])
def test_rate_through_planted_inputs(rig, capsys, ovrd, asic, adapt, gen):
    model, board, regfile, scope = rig
    scope.params.lane = 1
    model.set_inputs(1, rate=asic, adapt_sel=adapt)
    if ovrd is not None:
        regfile.asr("LANE1_ASIC_RX_OVRD_IN_1_RATE", ovrd)
        regfile.asr("LANE1_ASIC_RX_OVRD_IN_1_RATE_OVRD_EN", 1)
    assert scope.phy_rate() == gen
    out = capsys.readouterr().out.splitlines()
    assert out == ["PHY: rxX_rate= %d rxX_adapt_sel= %d" % (asic if ovrd is None else ovrd, adapt), "PCIe GEN%d" % gen]


def test_done_bit_polls_and_the_bounded_wait(rig):
    model, board, regfile, scope = rig
    scope.demo = 0
    model.done_after_polls = 2
    board.clear_trace()
    assert scope.t24_meas_misalign(0) == 0
    smpl_reads = [a for a in board.trace if a[0] == "R" and a[1] == 0x1106]
    assert len(smpl_reads) == 3 + 1   # three done-bit polls, then the sample count
    model.done_after_polls = -1
    scope.stat_wait_timeout = 0.05
    with pytest.raises(TimeoutError, match="lane 0"):
        scope.t24_meas_misalign(0)


def test_exit_after_a_board_without_fsm(rig):
    model, board, regfile, scope = rig
    model.fsm_read_fails(0)
    regfile.asr("RAWLANE0_FSM_FSM_OVRD_CTL", 0x4000)
    scope.pcs = 0
    scope.iqc_parms = iqc_record(0, DATA)
    board.clear_trace()
    scope.t24_exit_scope()
    assert all(a[1] != 0x2060 for a in board.trace)
