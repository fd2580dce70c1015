"""The model's calibration knobs from Python, and the START bit as a register
file's read-modify-write sees it."""
import pytest

import csrmap
import phymodel


def rig(**kw):
    m = phymodel.PhyModel(**kw)
    b = m.board()
    rf = csrmap.CsrMap()
    rf.bind(b)
    return m, b, rf


@pytest.mark.parametrize("call,error", [
    (lambda m: m.plant_slicer(0, 33, 250, sigma=0), ValueError),
    (lambda m: m.plant_slicer(4, 33, 250), IndexError),
    (lambda m: m.plant_alignment(0, depth=0), ValueError),
    (lambda m: m.script_counts(0, [(1, 40000)]), ValueError),
    (lambda m: m.script_counts(0, [(-1, 2)]), ValueError),
    (lambda m: m.rotation(-1), IndexError),
], ids=["sigma", "lane", "depth", "samp-range", "corr-range", "rotation-lane"])
def test_bad_knob_values_are_refused(call, error):
    m = phymodel.PhyModel()
    with pytest.raises(error):
        call(m)
    assert m.scripted_left(0) == 0


def test_gates_switch_and_defaults():
    assert phymodel.PhyModel().gates is False
    m = phymodel.PhyModel(gates=True)
    assert m.gates is True
    m.gates = False
    assert m.gates is False


def test_scripted_counts_go_to_correlation_windows_only():
    m, b, rf = rig()
    m.script_counts(0, [(5, 6), (7, 8)])
    rf.asr("LANE0_RX_STAT_STAT_CTL0_STAT_SRC_SEL", 0)
    rf.asr("LANE0_RX_STAT_LD_VAL_1_SC1_START", 1)
    assert m.scripted_left(0) == 2
    rf.asr("LANE0_RX_STAT_STAT_CTL0_STAT_SRC_SEL", 4)
    rf.asr("LANE0_RX_STAT_STAT_CTL0_CORR_MODE_EN", 1)
    rf.asr("LANE0_RX_STAT_LD_VAL_1_SC1_START", 1)
    assert (rf.agr("LANE0_RX_STAT_STAT_CNT_3_STAT_CNT_3"), rf.agr("LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_14_0")) == (5, 6)
    assert m.scripted_left(0) == 1


def test_rewriting_the_load_value_during_a_count_starts_no_second_count():
    m, b, rf = rig(done_after_polls=3)
    rf.asr("LANE0_RX_STAT_LD_VAL_1_SC1_START", 1)
    assert rf.agr("LANE0_RX_STAT_LD_VAL_1_SC1_START") == 1
    rf.asr("LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL", 511)
    assert m.windows(0) == 1
    while not rf.agr("LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE"):
        pass
    assert rf.agr("LANE0_RX_STAT_LD_VAL_1_SC1_START") == 0
    rf.asr("LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL", 1023)
    assert m.windows(0) == 1
    rf.asr("LANE0_RX_STAT_LD_VAL_1_SC1_START", 1)
    assert m.windows(0) == 2
