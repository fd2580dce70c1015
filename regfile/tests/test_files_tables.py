"""save_contents, save_contents_fast and get_names."""
import os

import pytest

import eyeboard
from files_support import bound_map, csrmap_module, empty_map

csrmap = csrmap_module()
DATA = os.path.join(os.path.dirname(__file__), "data")

TABLE_DOC = ("USAGE:\n <reg_file instance>.save_contents(filename)\n    Stores into a file the board image of all "
             "registers\n    contained in the class. The values written in the file are translated\n    by the "
             "respective register read operation.\n    The values are stored in file in the following format:\n"
             "        <REGISTERNAME> : <rd_op_translated_value>")


def golden(name):
    with open(os.path.join(DATA, name)) as f:
        return f.read()


@pytest.fixture
def example():
    c = empty_map(csrmap)
    c.load_csv(os.path.join(DATA, "worked_example.csv"))
    board = eyeboard.Board()
    board.poke(16, 0xB5)
    board.poke(9, 0x80)
    board.poke(21, 0x1234)
    c.bind(board)
    return c, board


@pytest.fixture
def builtin():
    return bound_map()


def test_golden_table_and_names(example, tmp_path, capsys):
    c, board = example
    c.save_contents(str(tmp_path / "t.csv"))
    assert (tmp_path / "t.csv").read_text() == golden("worked_example_table.txt")
    names = c.get_names(str(tmp_path / "n.csv"))
    assert names == ["en", "mode", "lvl", "flag"]
    assert (tmp_path / "n.csv").read_text() == golden("worked_example_names.txt")
    board.clear_trace()
    c.save_contents_fast(str(tmp_path / "f.csv"))
    assert (tmp_path / "f.csv").read_text() == golden("worked_example_table.txt")


def test_save_contents_reads_once_per_name_in_address_order(builtin, tmp_path):
    c, board = builtin
    board.clear_trace()
    c.save_contents(str(tmp_path / "t.csv"))
    reads = [t for t in board.trace if t[0] == "R"]
    assert len(reads) == len(board.trace) == 1421
    order = c.get_names()
    assert [t[1] for t in reads] == [c.reg_dict[n].address for n in order]
    rows = (tmp_path / "t.csv").read_text().splitlines()
    assert rows[0] == "Address,Mask,Label,Value(hex),Value(dec),Value(bin)"
    assert [r.split(",")[2] for r in rows[1:]] == order
    assert rows[1] == "0x1020,0xffff,LANE0_ASIC_RX_OVRD_IN_0,0x0000,0,b'00000000'"


def test_save_contents_fast_reads_each_address_once_and_restores_binding(builtin, tmp_path):
    c, board = builtin
    board.poke(0x1100, 0x8040)
    driver, wfun, rfun = c.driver, c.writefun, c.readfun
    c.save_contents(str(tmp_path / "slow.csv"))
    board.clear_trace()
    c.save_contents_fast(str(tmp_path / "fast.csv"))
    reads = [t[1] for t in board.trace]
    assert len(reads) == 377 and reads == sorted(set(reads))
    assert all(t[0] == "R" for t in board.trace)
    assert (tmp_path / "fast.csv").read_text() == (tmp_path / "slow.csv").read_text()
    assert c.driver is driver and c.writefun == wfun and c.readfun == rfun
    # Every register reads the board again.
    board.clear_trace()
    assert c.agr("LANE0_RX_STAT_LD_VAL_1") == 0x8040
    assert board.trace == [("R", 0x1100, 0x8040)]


def test_save_contents_fast_reads_whole_16_bit_words(tmp_path):
    c = empty_map(csrmap, wordsize=8)
    c.add_registers({"W": csrmap.Register(0x10, 0xFFFF), "HI": csrmap.Register(0x10, 0xFF00)})
    board = eyeboard.Board()
    board.poke(0x10, 0xABCD)
    c.bind(board)
    c.save_contents_fast(str(tmp_path / "f.csv"))
    assert (tmp_path / "f.csv").read_text().splitlines()[1:] == [
        "0x0010,0xffff,W,0xabcd,43981,b'1010101111001101'",
        "0x0010,0xff00,HI,0x00ab,171,b'10101011'",
    ]


def test_save_contents_fast_restores_binding_when_a_read_fails(builtin, tmp_path):
    c, board = builtin
    driver, wfun, rfun = c.driver, c.writefun, c.readfun
    board.fail_on_address(0x2060, "R", "link down")
    with pytest.raises(eyeboard.BoardFault, match="link down"):
        c.save_contents_fast(str(tmp_path / "f.csv"))
    assert not (tmp_path / "f.csv").exists()
    board.clear_faults()
    assert c.driver is driver and c.writefun == wfun and c.readfun == rfun

    # A failure while the table is written (a read translation that fails).
    c.reg_dict["LANE0_RX_STAT_STAT_CNT_0"].options(rd_op="1 // value")
    with pytest.raises(ZeroDivisionError):
        c.save_contents_fast(str(tmp_path / "g.csv"))
    assert c.driver is driver and c.writefun == wfun and c.readfun == rfun
    board.clear_trace()
    board.poke(0x1100, 0x1234)
    assert c.agr("LANE0_RX_STAT_LD_VAL_1") == 0x1234
    assert board.trace == [("R", 0x1100, 0x1234)]


def test_save_contents_fast_word_mask_beyond_the_interpreter_raises(builtin, tmp_path):
    c, board = builtin
    driver = c.driver
    c.wordsize = 1 << 62  # 2 ** wordsize - 1 cannot be made
    board.clear_trace()
    with pytest.raises((MemoryError, OverflowError)):
        c.save_contents_fast(str(tmp_path / "f.csv"))
    assert not (tmp_path / "f.csv").exists()
    assert board.trace == [] and c.driver is driver


def test_save_contents_fast_on_shadow_reads_without_driver(tmp_path):
    c = empty_map(csrmap)
    c.add_registers({"A": csrmap.Register(0x10, 0xFF)})
    c.shaddow_read = True
    c.reg_shaddow[0x10] = 0x5A
    for r in c.reg_dict.values():
        r.bind(c)
    # The table is complete; the closing bind then fails on the missing driver.
    with pytest.raises(AttributeError):
        c.save_contents_fast(str(tmp_path / "f.csv"))
    assert (tmp_path / "f.csv").read_text().splitlines()[1] == "0x0010,0x00ff,A,0x005a,90,b'01011010'"
    assert c.reg_dict["A"].read() == 0x5A


def test_save_contents_failure_keeps_rows_before(builtin, tmp_path):
    c, board = builtin
    order = c.get_names()
    addrs = [c.reg_dict[n].address for n in order]
    k = addrs.index(addrs[0] + 1)  # the first name of the second address
    board.fail_on_address(addrs[k], "R")
    with pytest.raises(eyeboard.BoardFault):
        c.save_contents(str(tmp_path / "t.csv"))
    assert len((tmp_path / "t.csv").read_text().splitlines()) == 1 + k


def test_edge_cases(tmp_path):
    c = empty_map(csrmap)
    c.save_contents(str(tmp_path / "t.csv"))
    assert (tmp_path / "t.csv").read_text() == "Address,Mask,Label,Value(hex),Value(dec),Value(bin)\n"
    assert c.get_names(str(tmp_path / "n.csv")) == []
    assert (tmp_path / "n.csv").read_text() == ""

    class Fixed(csrmap.Register):
        def read(self):
            return 300

    c.add_registers({"b": Fixed(0x20, 1), "a": Fixed(0x10, 3), "c": Fixed(0x10, 4), "big": Fixed(0x12345, 1 << 70)})
    c.save_contents(str(tmp_path / "t.csv"))
    assert (tmp_path / "t.csv").read_text().splitlines()[1:] == [
        "0x0010,0x0003,a,0x012c,300,b'100101100'",
        "0x0010,0x0004,c,0x012c,300,b'100101100'",
        "0x0020,0x0001,b,0x012c,300,b'100101100'",
        "0x12345,0x%x,big,0x012c,300,b'100101100'" % (1 << 70),
    ]
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        for arg in ([], [False], [None], [""]):
            assert c.get_names(*arg) == ["a", "c", "b", "big"]
        assert sorted(os.listdir(".")) == ["n.csv", "t.csv"]
    finally:
        os.chdir(cwd)
    first = c.get_names()
    assert c.get_names() is not first


def test_usage_texts():
    assert csrmap.CsrMap.save_contents.__doc__ == TABLE_DOC
    assert csrmap.CsrMap.save_contents_fast.__doc__ == TABLE_DOC
    assert csrmap.CsrMap.get_names.__doc__ == TABLE_DOC
