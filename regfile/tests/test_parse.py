import pytest

import csrmap

LINES3 = [
    "LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN  0:0     0x116e  LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN 0x0000  RW\n",
    "LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.DAC_CTRL_SELF_CLEAR_DISABLE 1:1 0x116e  LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN 0x0000  RW\n",
    "LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RESERVED_15_2 15:2 0x116e LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN 0x0000 R\n",
]


class Recorder:
    """Stands in for Register to record the constructor calls of parse."""
    calls = []

    def __init__(self, address, mask):
        Recorder.calls.append((address, mask))
        self.address, self.mask = address, mask


@pytest.fixture
def empty():
    c = csrmap.CsrMap()
    c.reg_dict = {}
    c.reg_dict_m = {}
    return c


def test_three_builtin_lines(empty):
    assert empty.parse(LINES3) is None
    reg = empty.reg_dict["LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN"]
    assert (reg.address, reg.mask) == (0x116E, 0xFFFF)
    assert empty.reg_dict_m["LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN"] is reg
    masks = [empty.reg_dict_m["LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN." + f].mask
             for f in ("RX_ANA_CAL_DAC_CTRL_EN", "DAC_CTRL_SELF_CLEAR_DISABLE", "RESERVED_15_2")]
    assert masks == [0x0001, 0x0002, 0xFFFC]
    assert list(empty.reg_dict) == ["LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN",
                                    "LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN",
                                    "LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_DAC_CTRL_SELF_CLEAR_DISABLE",
                                    "LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RESERVED_15_2"]


def test_parsing_again_replaces_fields_keeps_register():
    c = csrmap.CsrMap()
    reg = c.reg_dict["LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN"]
    field = c.reg_dict["LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RESERVED_15_2"]
    order = list(c.reg_dict)
    c.parse(LINES3)
    assert c.reg_dict["LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN"] is reg
    new = c.reg_dict["LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RESERVED_15_2"]
    assert new is not field and c.reg_dict_m["LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RESERVED_15_2"] is new
    assert list(c.reg_dict) == order and len(c.reg_dict) == 1421


@pytest.mark.parametrize("cell,address", [("0x1f", 31), ("0x1F", 31), ("010", 8), ("0", 0), ("17", 17),
                                          ("0o17", 15), ("0x_1f", 31), ("1_000", 1000)])
def test_address_forms(empty, cell, address):
    empty.parse(["A.B.C 0:0 %s\n" % cell])
    assert empty.reg_dict["A_B_C"].address == address
    assert empty.reg_dict["A_B"].address == address


@pytest.mark.parametrize("cell", ["0X1F", "09", "12ab", "0x", "-0x1"])
def test_bad_address_cells(empty, cell):
    with pytest.raises(ValueError):
        empty.parse(["A.B.C 0:0 %s\n" % cell])
    assert empty.reg_dict == {} and empty.reg_dict_m == {}


@pytest.mark.parametrize("bits,mask", [("0:0", 1), ("1:1", 2), ("7:4", 0xF0), ("15:2", 0xFFFC), ("3:4", 0),
                                       ("31:0", 0xFFFFFFFF), ("99:98", 3 << 98), ("1:0:7", 3)])
def test_bit_ranges(empty, bits, mask):
    empty.parse(["F %s 0x10\n" % bits])
    assert empty.reg_dict["F"].mask == mask


@pytest.mark.parametrize("bits,exc", [("3:5", ValueError), ("a:0", ValueError), ("1:b", ValueError),
                                      ("10", IndexError), ("-1:-1", ValueError)])
def test_bad_bit_ranges(empty, bits, exc):
    with pytest.raises(exc):
        empty.parse(["F %s 0x10\n" % bits])
    assert empty.reg_dict == {}


def test_lines_without_address_take_the_current_one(empty):
    empty.parse(["A.R.F1 0:0 0x20\n", "A.R.F2 1:1", "A.S.G 2:2"])
    assert empty.reg_dict["A_R_F2"].address == 0x20
    assert empty.reg_dict["A_S"].address == 0x20 and empty.reg_dict["A_S_G"].mask == 4


def test_no_current_address_is_unbound_local_error(empty):
    with pytest.raises(UnboundLocalError) as e:
        empty.parse(["A.R.F 0:0"])
    assert str(e.value) == "local variable 'iaddr' referenced before assignment"
    assert empty.reg_dict == {}
    # each call starts without an address
    empty.parse(["A.R.F 0:0 0x20\n"])
    with pytest.raises(UnboundLocalError):
        empty.parse(["A.R.G 1:1"])
    with pytest.raises(UnboundLocalError):
        empty.parse(["FLAG 0:0"])
    # with its line end, the same line has an empty third cell and is skipped
    empty.parse(["A.R.G 1:1\n"])
    assert "A_R_G" not in empty.reg_dict


@pytest.mark.parametrize("item", ["", "\n", "ab", "  "])
def test_short_items_are_skipped(empty, item):
    assert empty.parse([item]) is None
    assert empty.reg_dict == {}


@pytest.mark.parametrize("item", ["ab\n", "   ", "\t\t\n", "FLAG\n", "FLAG 0x10", "A.R.F 0x10"])
def test_index_errors(empty, item):
    with pytest.raises(IndexError):
        empty.parse([item])


def test_empty_third_cell_skips_the_line(empty):
    empty.parse(["A.R.F 0:0 \n", "A.R.F\t0:0\t\r\n"])
    assert empty.reg_dict == {}
    empty.parse(["A.R.F 0:0 0x10"])  # no line end: three cells
    assert empty.reg_dict["A_R_F"].address == 0x10


def test_whitespace_mixes_and_unicode_spaces(empty):
    empty.parse(["A.R.F\t\t0:0 \t 0x10\r\n", "A.R.G\u00a01:1\u20030x11\x1c\n"])
    assert empty.reg_dict["A_R_F"].address == 0x10
    assert empty.reg_dict["A_R_G"].address == 0x11 and empty.reg_dict["A_R_G"].mask == 2


def test_field_without_dot(empty):
    empty.parse(["FLAG 0:0 0x10\n"])
    assert list(empty.reg_dict) == ["FLAG"] and list(empty.reg_dict_m) == ["FLAG"]
    assert empty.reg_dict["FLAG"] is empty.reg_dict_m["FLAG"]


def test_register_named_again_keeps_first_address(empty):
    empty.parse(["A.R.F 0:0 0x10\n", "A.R.G 1:1 0x20\n"])
    assert empty.reg_dict["A_R"].address == 0x10
    assert empty.reg_dict["A_R_G"].address == 0x20


def test_same_field_twice(empty):
    empty.parse(["A.R.F 0:0 0x10\n"])
    first = empty.reg_dict["A_R_F"]
    empty.parse(["A.R.F 3:2 0x10\n"])
    assert empty.reg_dict["A_R_F"] is not first and empty.reg_dict_m["A.R.F"] is empty.reg_dict["A_R_F"]
    assert empty.reg_dict["A_R_F"].mask == 0xC


def test_str_data_is_iterated_by_character(empty):
    assert empty.parse("A.R.F 0:0 0x10\n") is None
    assert empty.reg_dict == {}


def test_non_text_items(empty):
    with pytest.raises(TypeError):
        empty.parse([42])
    with pytest.raises(TypeError):
        empty.parse([b"A.R.F 0:0 0x10\n"])
    with pytest.raises(TypeError):
        empty.parse([["A", "B", "C"]])
    empty.parse([b"ab", [1]])  # shorter than 3: skipped before anything else


def test_error_keeps_earlier_lines(empty):
    with pytest.raises(ValueError):
        empty.parse(["A.R.F 0:0 0x10\n", "A.S.G 0:0 0x1G\n", "A.T.H 0:0 0x30\n"])
    assert list(empty.reg_dict) == ["A_R", "A_R_F"]


def test_register_failure_keeps_register_object(empty, monkeypatch):
    real = csrmap.Register

    def picky(address, mask):
        if mask != 0xFFFF:
            raise RuntimeError("no fields")
        return real(address, mask)
    monkeypatch.setattr(csrmap, "Register", picky)
    with pytest.raises(RuntimeError):
        empty.parse(["A.R.F 0:0 0x10\n"])
    assert list(empty.reg_dict) == ["A_R"] and list(empty.reg_dict_m) == ["A.R"]


def test_register_called_positionally_with_ints(empty, monkeypatch):
    Recorder.calls = []
    monkeypatch.setattr(csrmap, "Register", Recorder)
    empty.parse(["A.R.F 7:4 0x10\n", "A.R.G 15:8"])
    assert Recorder.calls == [(0x10, 0xFFFF), (0x10, 0xF0), (0x10, 0xFF00)]
    assert all(type(a) is int and type(m) is int for a, m in Recorder.calls)


def test_separators(empty):
    empty.parse(["A.R_X.F_Y,0:0,0x10\n"], ",")
    assert empty.reg_dict["A_R_X_F_Y"].address == 0x10
    empty.parse(["B.R.F--1:1--0x11\n"], "--")
    assert empty.reg_dict_m["B.R.F"].mask == 2
    # a separator holding "_" cuts the "_" names at its first occurrence
    empty.parse(["C.R.F_3:2_0x12\n"], "_")
    assert list(empty.reg_dict)[-1] == "C" and empty.reg_dict["C"] is empty.reg_dict_m["C.R.F"]
    assert empty.reg_dict["C"].mask == 0xC and empty.reg_dict_m["C.R"].mask == 0xFFFF
    # a blank separator splits whatever whitespace stands in the line
    empty.parse(["D.R.F\t2:2\t0x13\n"])
    assert empty.reg_dict["D_R_F"].mask == 4
    # a tab never splits: whitespace is normalised first
    with pytest.raises(IndexError):
        empty.parse(["E.R.F\t2:2\t0x13\n"], "\t")
    empty.parse(["F.R.F 1:1 0x14\n"], None)
    assert empty.reg_dict["F_R_F"].address == 0x14
    with pytest.raises(ValueError):
        empty.parse(["G.R.F 1:1 0x14\n"], "")
    with pytest.raises(TypeError):
        empty.parse(["G.R.F 1:1 0x14\n"], 5)


def test_load_dat_equals_parse(tmp_path):
    lines = csrmap.reg_dat().regs
    blanks = tmp_path / "blanks.dat"
    tabs = tmp_path / "tabs.dat"
    blanks.write_text("".join(lines))
    tabs.write_text("".join("\t".join(line.split()) + "\n" for line in lines))
    for path in (blanks, tabs):
        c = csrmap.CsrMap()
        c.reg_dict, c.reg_dict_m = {}, {}
        assert c.load_dat(str(path)) is None
        c.load_dat(path, sep="\t")
        ref = csrmap.CsrMap()
        assert list(c.reg_dict) == list(ref.reg_dict) and list(c.reg_dict_m) == list(ref.reg_dict_m)
        assert all((c.reg_dict[k].address, c.reg_dict[k].mask) == (r.address, r.mask)
                   for k, r in ref.reg_dict.items())


def test_load_dat_errors(tmp_path):
    c = csrmap.CsrMap()
    with pytest.raises(FileNotFoundError):
        c.load_dat(str(tmp_path / "missing.dat"))
    bad = tmp_path / "bad.dat"
    bad.write_text("A.R.F 0:0 0x10\nA.R.G 0:0\nA.R.H 0:0 zz\n")
    with pytest.raises(ValueError):
        c.load_dat(str(bad))
    assert c.reg_dict["A_R_F"].address == 0x10 and "A_R_G" not in c.reg_dict
    crlf = tmp_path / "crlf.dat"
    crlf.write_bytes(b"A.S.F 0:0 0x10\r\n")
    c.load_dat(str(crlf))
    assert c.reg_dict["A_S_F"].address == 0x10


def test_whitespace_is_what_str_isspace_says(empty):
    chars = [chr(cp) for cp in range(0x10000) if not 0xD800 <= cp < 0xE000]
    empty.parse(["F%d%s0:0 0x10\n" % (ord(c), c) for c in chars])
    made = {int(k[1:]) for k in empty.reg_dict}
    assert made == {ord(c) for c in chars if c.isspace()}


@pytest.mark.parametrize("bits", ["1024:1024", "1025:0", "100000:99999", "10000000000:9999999999"])
def test_bit_ranges_beyond_a_register_are_refused(empty, bits):
    with pytest.raises(ValueError, match="1024 bits"):
        empty.parse(["F %s 0x10\n" % bits])
    assert empty.reg_dict == {}


def test_the_widest_bit_range_loads(empty):
    empty.parse(["F 1023:1023 0x10\n", "G 5000:5001 0x10\n"])
    assert empty.reg_dict["F"].mask == 1 << 1023
    assert empty.reg_dict["G"].mask == 0  # an empty range reaches no bit
