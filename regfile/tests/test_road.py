"""The whole road on the simulated board."""
import eyeboard

import csrmap


def test_field_writes_keep_neighbours_and_trace():
    board = eyeboard.Board()
    c = csrmap.CsrMap()
    c.bind(board)
    # RX_STAT_LD_VAL_1 resets to SC1_LD_VAL = 0x40
    c.asr("LANE0_RX_STAT_LD_VAL_1_SC1_START", 1)
    assert board.peek(0x1100) == 0x8040
    c.LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL = 0x123
    assert board.peek(0x1100) == 0x8123
    assert c.agr("LANE0.RX_STAT_LD_VAL_1.SC1_START") == 1
    assert board.trace == [("R", 0x1100, 0x0040), ("W", 0x1100, 0x8040),
                           ("R", 0x1100, 0x8040), ("W", 0x1100, 0x8123),
                           ("R", 0x1100, 0x8123)]


def test_read_only_fields_and_whole_registers():
    board = eyeboard.Board()
    c = csrmap.CsrMap()
    c.bind(board)
    c.asr("LANE2_RX_STAT_SMPL_CNT1", 0xFFFF)  # read-only register: writes ignored
    assert c.agr("LANE2_RX_STAT_SMPL_CNT1") == 0
    c.asr("RAWLANE1_FSM_FSM_OVRD_CTL", 16384)
    assert board.peek(0x2260) == 16384
    assert board.trace[0] == ("W", 0x1506, 0xFFFF)  # whole register: no read first


def test_delayed_group_flushed_in_order():
    board = eyeboard.Board()
    c = csrmap.CsrMap()
    c.bind(board)
    c.delayed_write = 1
    c.asr("LANE0_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL", 0x55)
    c.asr("LANE0_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", 3)
    c.asr("LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN", 1)
    c.asr("LANE0_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL", 0x66)  # same word again: read from the queue
    assert board.trace == [("R", 0x1160, 0x100), ("R", 0x1163, 0), ("R", 0x116E, 0)]
    c.flush()
    c.delayed_write = 0
    assert board.trace[3:] == [("W", 0x1160, 0x66), ("W", 0x1163, 3), ("W", 0x116E, 1)]
    assert c.flush_list == []


def test_no_read_back_board_with_shadow_reads():
    board = eyeboard.Board()
    board.no_readback = True
    c = csrmap.CsrMap()
    c.bind(board)
    c.shaddow_read = True
    c.asr("LANE0_RX_STAT_LD_VAL_1", 0x8040)
    c.asr("LANE0_RX_STAT_LD_VAL_1_SC1_START", 0)
    assert board.peek(0x1100) == 0x0040
    assert c.agr("LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL") == 0x40
    assert [t[0] for t in board.trace] == ["W", "W"]


def test_board_faults_reach_the_caller():
    board = eyeboard.Board()
    c = csrmap.CsrMap()
    c.bind(board)
    board.fail_on_address(0x1100, "W", "write refused")
    try:
        c.asr("LANE0_RX_STAT_LD_VAL_1_SC1_START", 1)
    except eyeboard.BoardFault as e:
        assert str(e) == "write refused"
    else:
        raise AssertionError("no fault")
    assert c.reg_shaddow[0x1100] == 0x8040
