import pytest

import eyeboard
import phymodel

START = 0x1100      # LANE0 RX_STAT_LD_VAL_1 (bit 15 starts a window)
SMPL_CNT1 = 0x1106  # done bit 15, sample count 14:0
STAT_CNT_3 = 0x110C
CAL_0 = 0x115D      # RX_ANA_CAL_COMP_EN is bit 6
DAC_SEL = 0x1163
DAC_CODE = 0x1160
DAC_EN = 0x116E


def test_model_plugs_into_the_board():
    m = phymodel.PhyModel()
    b = m.board()
    assert isinstance(b, eyeboard.Board)
    b2 = eyeboard.Board(model=m)
    b2.writereg(START, 0x8000 | 2047)
    assert m.windows(0) == 1
    assert b2.readreg(SMPL_CNT1) == 0x8000 | 2048
    assert b2.readreg(START) == 2047          # the start bit cleared itself
    assert ("W", START, 0x8000 | 2047) in b2.trace


def test_planted_threshold_and_forced_counters():
    m = phymodel.PhyModel()
    b = m.board()
    m.plant_dac_threshold(0, 22, 300)
    b.writereg(CAL_0, 1 << 6)
    b.writereg(DAC_SEL, 22)
    b.writereg(DAC_CODE, 300)
    b.writereg(DAC_EN, 1)
    assert m.dac_codes(0) == {22: 300}
    b.writereg(START, 0x8000 | 2047)
    assert b.readreg(STAT_CNT_3) & 0x7FFF == 1024
    m.force_counters(0, samp=0, corr=5)
    assert b.readreg(SMPL_CNT1) & 0x7FFF == 0
    assert b.readreg(STAT_CNT_3) & 0x7FFF == 5
    with pytest.raises(ValueError):
        m.force_counters(0, samp=40000)


def test_done_bit_after_polls_and_fsm_fault():
    m = phymodel.PhyModel(done_after_polls=1)
    b = m.board()
    b.writereg(START, 0x8000)
    assert b.readreg(SMPL_CNT1) >> 15 == 0
    assert b.readreg(SMPL_CNT1) >> 15 == 1
    m.fsm_read_fails(1)
    with pytest.raises(eyeboard.BoardFault):
        b.readreg(0x2060 + 0x200)
    m.set_inputs(2, rate=3, adapt_sel=2)
    assert (b.readreg(0x1031 + 0x400) >> 7) & 7 == 3
    assert (b.readreg(0x2014 + 0x400) >> 3) & 3 == 2


def test_mixer_latch_and_far_move_flag():
    m = phymodel.PhyModel()
    b = m.board()
    codes = phymodel.mixer_codes()
    for pos in (10, 11, 40):
        b.writereg(0x116A, codes[pos])
        b.writereg(0x116B, 1)
    assert m.mixer_index(0) == 40
    assert m.mixer_code(0) == codes[40]
    assert m.latches(0) == 3
    assert m.far_moves(0) == 1
    with pytest.raises(IndexError):
        m.mixer_index(4)


def test_named_trace():
    m = phymodel.PhyModel()
    b = m.board()
    b.writereg(START, 0x8000)
    b.readreg(SMPL_CNT1)
    b.readreg(0x10)
    assert phymodel.named_trace(b) == [("W", "LANE0.RX_STAT_LD_VAL_1", 0x8000),
                                       ("R", "LANE0.RX_STAT_SMPL_CNT1", 0x8001), ("R", 0x10, 0)]
