import pytest

import eyeboard


def test_words_start_from_reset_values_and_read_only_bits_keep():
    b = eyeboard.Board()
    assert b.readreg(0x1100) == 0x0040
    assert b.readreg(0x1101) == 0xFFFF
    b.writereg(0x1106, 0xFFFF)          # read-only counter
    assert b.readreg(0x1106) == 0
    b.writereg(0x1110, 0xFFFF)          # reserved bits 15:6 are read-only
    assert b.readreg(0x1110) == 0x003F
    b.writereg(0x10, 0x1234)            # outside the map: a plain word
    assert b.readreg(0x10) == 0x1234


def test_trace_and_count():
    b = eyeboard.Board()
    b.writereg(0x1100, 0x8040)
    b.readreg(0x1100)
    assert b.trace == [("W", 0x1100, 0x8040), ("R", 0x1100, 0x8040)]
    assert b.access_count == 2
    b.peek(0x1100)
    b.poke(0x1106, 0x8000)
    assert len(b.trace) == 2
    b.clear_trace()
    assert b.trace == []
    b.tracing = False
    b.readreg(0x1106)
    assert b.trace == []


def test_fault_on_nth_access_fires_once():
    b = eyeboard.Board()
    b.fail_on_access(2, "link down")
    b.readreg(0x1100)
    with pytest.raises(eyeboard.BoardFault, match="link down"):
        b.writereg(0x1100, 1)
    assert b.peek(0x1100) == 0x0040
    b.writereg(0x1100, 1)
    assert issubclass(eyeboard.BoardFault, RuntimeError)


def test_fault_on_address_by_kind():
    b = eyeboard.Board()
    b.fail_on_address(0x1101, "R", "no read")
    b.writereg(0x1101, 5)
    with pytest.raises(eyeboard.BoardFault, match="no read"):
        b.readreg(0x1101)
    b.clear_faults()
    assert b.readreg(0x1101) == 5
    with pytest.raises(ValueError):
        b.fail_on_address(0x1101, "X")


def test_no_readback_mode():
    b = eyeboard.Board()
    b.no_readback = True
    b.readback_value = 0xDEAD
    b.writereg(0x1100, 0x1234)
    assert b.readreg(0x1100) == 0xDEAD
    assert b.peek(0x1100) == 0x1234
    b.no_readback = False
    assert b.readreg(0x1100) == 0x1234


def test_strict_board_and_bad_values():
    b = eyeboard.Board(strict=True)
    with pytest.raises(eyeboard.BoardFault, match="0x0010"):
        b.readreg(0x10)
    with pytest.raises(ValueError):
        b.writereg(0x1100, 0x10000)
    with pytest.raises(ValueError):
        b.writereg(-1, 0)
    with pytest.raises(TypeError):
        b.writereg("0x1100", 0)
    with pytest.raises(TypeError):
        eyeboard.Board(model=42)


def test_reset():
    b = eyeboard.Board()
    b.writereg(0x1100, 0)
    b.reset()
    assert b.peek(0x1100) == 0x40
    assert not b.has_model
