"""load_csv: register rows, the options marker, option rows and failures."""
import os
import re

import pytest

from files_support import Calls, csrmap_module, empty_map

csrmap = csrmap_module()
DATA = os.path.join(os.path.dirname(__file__), "data")


@pytest.fixture
def calls(monkeypatch):
    c = Calls()
    monkeypatch.setattr(csrmap, "Register", c.cls)
    return c


def write(tmp_path, text, name="defs.csv", newline="\n"):
    p = tmp_path / name
    with open(p, "w", newline=newline) as f:
        f.write(text)
    return str(p)


def test_worked_example_call_by_call(calls, capsys):
    c = csrmap.CsrMap()
    calls.log.clear()
    result = c.load_csv(os.path.join(DATA, "worked_example.csv"))
    assert result == {"loops": "10"}
    assert calls.named(c.reg_dict) == [
        ("Register", "en", 16, 0x80, 0),
        ("Register", "mode", 16, 0x60, 0),
        ("Register", "lvl", 16, 0x08, 3),
        ("add_bits", "lvl", 16, 0x04, 2),
        ("add_bits", "lvl", 16, 0x02, 1),
        ("add_bits", "lvl", 16, 0x01, 0),
        ("add_bits", "lvl", 9, 0xC0, 4),
        ("Register", "flag", 21, 0x80, 0),
        # The description "Spare bits" is text: no register Spare.
        ("options", "lvl", {"type": "STEP(0,63,1)"}),
        ("options", "mode", {"rd_op": "value*2"}),
    ]
    assert "Spare" not in c.reg_dict
    assert "RESERVED" not in c.reg_dict
    assert c.wordsize == 8
    assert c.addr_desc == {16: "Main control\n", 9: "Level high bits\n", 21: "Spare bits\n"}
    assert capsys.readouterr().out == ("Unknown register  nosuch\n"
                                       "Not parsed  a line with no equals sign\n")
    assert all(type(c.reg_dict[n]) is calls.cls for n in ("en", "mode", "lvl", "flag"))
    assert "en" not in c.reg_dict_m


def test_description_naming_a_register_leaves_it_alone(calls, tmp_path):
    c = empty_map(csrmap)
    calls.log.clear()
    c.load_csv(write(tmp_path, "0x1,flag,,,,flag is set here\n"))
    assert calls.named(c.reg_dict) == [("Register", "flag", 1, 0x8, 0)]
    assert c.reg_dict["flag"].rstruct == [(1, 0x8, 0)]


def test_marker_forms(tmp_path):
    c = empty_map(csrmap)
    assert c.load_csv(write(tmp_path, "1,a,d\n[options],\n_ATP_,x=1\n")) == {"x": "1"}
    assert c.load_csv(write(tmp_path, "1,a,d\n[OPTIONS]")) == {}
    assert c.load_csv(write(tmp_path, "1,a,d\n")) == {}
    # "[OPTIONS]" and its line end alone is a register row whose address fails.
    with pytest.raises(ValueError):
        c.load_csv(write(tmp_path, "1,a,d\n[OPTIONS]\n_ATP_,x=1\n"))


def test_option_rows(calls, tmp_path, capsys):
    c = empty_map(csrmap)
    calls.log.clear()
    text = ("0x2,r,s,d\n[OPTIONS],,\n"
            "_atp_,=7\n"
            "r,wr_op=value+1\n"
            "s.type = ENUM('on' : 1, 'off' : 0)\n"
            "r,Type=STEP(0,1,1)\n"
            "\n"
            ",,,,\n")
    assert c.load_csv(write(tmp_path, text)) == {None: "7"}
    assert [x for x in calls.named(c.reg_dict) if x[0] == "options"] == [
        ("options", "r", {"wr_op": "value+1"}),
        ("options", "s", {"type": "ENUM('on' : 1, 'off' : 0)"}),
    ]
    assert capsys.readouterr().out == "Not parsed  \nNot parsed  \n"
    assert c.reg_dict["s"].enum == {"on": 1, "off": 0}


def test_address_forms_and_skipped_rows(tmp_path):
    c = empty_map(csrmap)
    text = "0x1f,a,d\n017,b,d\n0,c,d\n17,e,d\nx\n\n,f,d\nnoseparator\n"
    c.load_csv(write(tmp_path, text))
    assert [(k, r.address) for k, r in c.reg_dict.items()] == [("a", 31), ("b", 15), ("c", 0), ("e", 17)]


@pytest.mark.parametrize("bad,says", [
    ("Address,bit1,bit0,Description", "the address 'Address' is not a decimal number"),
    ('"Address","bit1","bit0","Description"', "the address 'Address' is not a decimal number"),
    ("0X10,a,d", "the address '0X10' is not an octal number"),
    ('"0X10","a","d"', "the address '0X10' is not an octal number"),
    ("08,a,d", "the address '08' is not an octal number"),
    ("16.0,a,d", "the address '16.0' is not a decimal number"),
    ("12ab,a,d", "the address '12ab' is not a decimal number"),
    ("0xg1,a,d", "the address '0xg1' is not a hexadecimal number"),
], ids=["header row", "quoted header row", "upper-case X", "quoted upper-case X", "08", "16.0", "text",
        "hexadecimal text"])
def test_bad_address_text_keeps_earlier_rows(tmp_path, bad, says):
    c = empty_map(csrmap)
    path = write(tmp_path, "0x3,a,b,c,first\n" + bad + "\n0x4,z,d\n")
    with pytest.raises(ValueError) as e:
        c.load_csv(path)
    assert str(e.value).startswith("%s:2: %s (" % (path, says))
    assert list(c.reg_dict) == ["a", "b", "c"]
    assert c.wordsize == 3
    assert c.addr_desc == {3: "first\n"}


def test_row_without_bit_cells(tmp_path):
    c = empty_map(csrmap)
    path = write(tmp_path, "0x5,a,d\n0x10,Main control\n")
    with pytest.raises(TypeError, match="^%s:2: .*no bit cells" % path):
        c.load_csv(path)
    assert c.wordsize == 0
    assert c.addr_desc[0x10] == "Main control\n"
    c = empty_map(csrmap)
    c.load_csv(write(tmp_path, "0x10,--\n"))
    assert c.wordsize == 0 and c.reg_dict == {}


def test_builtin_register_gets_new_bits_and_options(tmp_path):
    c = csrmap.CsrMap()
    reg = c.reg_dict["LANE0_RX_STAT_LD_VAL_1_SC1_START"]
    c.load_csv(write(tmp_path, "0x20,LANE0_RX_STAT_LD_VAL_1_SC1_START,d\n[OPTIONS],\n"
                               "LANE0_RX_STAT_LD_VAL_1_SC1_START,rd_op=value\n"))
    assert reg.rstruct[-1] == (0x20, 1, 0)
    assert reg.rd_op == "value"


def test_cells_and_positions(calls, tmp_path):
    c = empty_map(csrmap)
    calls.log.clear()
    c.load_csv(write(tmp_path, "1,a[0:3],b,w[7:0],,x,d\n2,reserved,q[9],d\n"))
    assert calls.named(c.reg_dict) == [
        ("Register", "b", 1, 0x10, 0),
        ("Register", "w", 1, 0xF, 0),  # x finds no position left
        ("Register", "reserved", 2, 0x2, 0),
        ("Register", "q", 2, 0x1, 9),
    ]


def test_unicode_words_crlf_and_other_separator(tmp_path):
    c = empty_map(csrmap)
    path = write(tmp_path, "0x1;r\u00e9g[\u0663];b;Beschreibung\n[OPTIONS];\nb,rd_op=value\n", newline="\r\n")
    c.load_csv(path, sep=";")
    assert c.reg_dict["r\u00e9g"].rstruct == [(1, 0x2, 3)]
    assert c.addr_desc[1] == "Beschreibung\n"
    assert c.reg_dict["b"].rd_op == "value"


# Rows as spreadsheet programs save them: a description holding the
# separator in double quotes ("" for a quote inside), a UTF-8 byte-order mark
# before the first row ("CSV UTF-8"), CRLF line ends, every text cell quoted
# (the address and the "[OPTIONS]" marker too). Each gives the registers,
# options and _ATP_ settings of its plain twin; the description is kept as
# read.
SHEET_BITS = "en,mode[1:0],,RESERVED,lvl[3],lvl[2],lvl[1],lvl[0]"
SHEET_REGISTERS = {
    "en": [(0x1100, 0x80, 0)],
    "mode": [(0x1100, 0x60, 0)],
    "lvl": [(0x1100, 0x08, 3), (0x1100, 0x04, 2), (0x1100, 0x02, 1), (0x1100, 0x01, 0)],
}
PLAIN_ROW = "0x1100,%s,Main control lane 0\n" % SHEET_BITS
PLAIN_FILE = PLAIN_ROW + ('[OPTIONS],,,,,,,,,\n'
                          'lvl,"type=STEP(0,63,1)",,,,,,,,\n'
                          'mode.rd_op = value*2\n'
                          '_ATP_,loops=10\n')
# The same file with every text cell quoted, as a spreadsheet's "quote all
# text cells" saves it: a number (4352) stands bare, an empty cell empty.
QUOTED_BITS = ",".join('"%s"' % b if b else "" for b in SHEET_BITS.split(","))
QUOTED_OPTIONS = ('"[OPTIONS]",,,,,,,,,\n'
                  '"lvl","type=STEP(0,63,1)",,,,,,,,\n'
                  '"mode.rd_op = value*2",,,,,,,,,\n'
                  '"_ATP_","loops=10",,,,,,,,\n')
QUOTED_FILE = '"0x1100",%s,"Main control lane 0"\n' % QUOTED_BITS + QUOTED_OPTIONS


def options_of(reg):
    return {k: reg.__dict__.get(k) for k in ("rd_op", "wr_op", "type_of_reg", "step", "enum")}


@pytest.mark.parametrize("text,sep,description,twin", [
    (PLAIN_ROW, ",", "Main control lane 0\n", PLAIN_ROW),
    ('0x1100,%s,"Main control, lane 0"\n' % SHEET_BITS, ",", '"Main control, lane 0"\n', PLAIN_ROW),
    ('0x1100,%s,"Main ""control"", lane 0, mode 2"\n' % SHEET_BITS, ",", '"Main ""control"", lane 0, mode 2"\n',
     PLAIN_ROW),
    ('0x1100,%s,"Main control, lane 0"\r\n' % SHEET_BITS, ",", '"Main control, lane 0"\n', PLAIN_ROW),
    ("\ufeff0x1100,%s,Main control lane 0\n" % SHEET_BITS, ",", "Main control lane 0\n", PLAIN_ROW),
    ('\ufeff0x1100,%s,"Main control, lane 0"\r\n[OPTIONS],\r\n' % SHEET_BITS, ",", '"Main control, lane 0"\n',
     PLAIN_ROW),
    ('0x1100;%s;"Main control; lane 0"\n' % SHEET_BITS.replace(",", ";"), ";", '"Main control; lane 0"\n', PLAIN_ROW),
    ('0x1100,"en",%s,"Main control"\n' % SHEET_BITS[3:], ",", '"Main control"\n', PLAIN_ROW),
    ('0x1100,%s,"Main control lane 0\n' % SHEET_BITS, ",", '"Main control lane 0\n', PLAIN_ROW),
    (PLAIN_FILE, ",", "Main control lane 0\n", PLAIN_FILE),
    (QUOTED_FILE, ",", '"Main control lane 0"\n', PLAIN_FILE),
    ("\ufeff" + QUOTED_FILE.replace("\n", "\r\n"), ",", '"Main control lane 0"\n', PLAIN_FILE),
    ('"4352",%s,"Main control, lane 0"\n' % QUOTED_BITS + QUOTED_OPTIONS, ",", '"Main control, lane 0"\n',
     PLAIN_FILE),
    ('"0x1100";%s;"Main control; lane 0"\n"[OPTIONS]";;;;;;;;;\n"_ATP_.loops=10"\n' % QUOTED_BITS.replace(",", ";"),
     ";", '"Main control; lane 0"\n', PLAIN_ROW + "[OPTIONS],\n_ATP_.loops=10\n"),
    ('"0x1100",%s,"Main control lane 0"\n"[options]","","",,,,,,,\n"_ATP_","loops=10"\n' % QUOTED_BITS, ",",
     '"Main control lane 0"\n', PLAIN_ROW + "[options],\n_ATP_,loops=10\n"),
], ids=["plain", "quoted description", "quotes inside", "quoted, CRLF", "byte-order mark",
        "mark, quoted, CRLF, marker", "quoted, other separator", "quoted bit cell", "quote never closed",
        "plain with options", "all text quoted", "all text quoted, mark, CRLF", "all text quoted, decimal address",
        "all text quoted, other separator", "all text quoted, marker in lower case"])
def test_spreadsheet_saved_rows_give_the_plain_rows_registers(tmp_path, text, sep, description, twin):
    plain = empty_map(csrmap)
    plain_result = plain.load_csv(write(tmp_path, twin, name="plain.csv"))
    c = empty_map(csrmap)
    path = tmp_path / "sheet.csv"
    path.write_bytes(text.encode("utf-8"))
    assert c.load_csv(str(path), sep) == plain_result
    assert {name: reg.rstruct for name, reg in c.reg_dict.items()} == SHEET_REGISTERS
    assert {name: options_of(reg) for name, reg in c.reg_dict.items()} == \
        {name: options_of(reg) for name, reg in plain.reg_dict.items()}
    assert c.wordsize == 8
    assert c.addr_desc == {0x1100: description}


def test_plain_twin_of_the_sheets_carries_options_and_settings(tmp_path):
    c = empty_map(csrmap)
    assert c.load_csv(write(tmp_path, PLAIN_FILE)) == {"loops": "10"}
    assert c.reg_dict["lvl"].step == ("0", "63", "1") and c.reg_dict["mode"].rd_op == "value*2"


# A file saved with semicolons between its cells: with sep=';' the rows of
# its plain twin; with the default separator its rows are one cell each and
# are skipped, so nothing is loaded and nothing said, unless a row holds a
# comma (its "address" then runs up to that comma).
SEMICOLON_FILE = '"0x1100";%s;"Main control lane 0"\n"[OPTIONS]";;;;;;;;;\n' % QUOTED_BITS.replace(",", ";")


@pytest.mark.parametrize("text,sep,registers,error", [
    (SEMICOLON_FILE, ";", SHEET_REGISTERS, None),
    (SEMICOLON_FILE, None, {}, None),
    (SEMICOLON_FILE.replace("lane 0", "lane 0, mode 2"), None, {}, ":1: the address '0x1100;"),
], ids=["sep=';'", "default separator", "default separator, a comma in a row"])
def test_semicolon_files_need_their_separator(tmp_path, capsys, text, sep, registers, error):
    c = empty_map(csrmap)
    path = write(tmp_path, text)
    args = (path,) if sep is None else (path, sep)
    if error:
        with pytest.raises(ValueError, match="^" + re.escape(path + error)):
            c.load_csv(*args)
    else:
        assert c.load_csv(*args) == {}
    assert {name: reg.rstruct for name, reg in c.reg_dict.items()} == registers
    assert capsys.readouterr().out == ""


def test_wide_rows_make_big_masks(tmp_path):
    c = empty_map(csrmap)
    c.load_csv(write(tmp_path, "0x1,top," + "," * 68 + "low,d\n"))
    assert c.wordsize == 70
    assert c.reg_dict["top"].mask == 1 << 69
    assert c.reg_dict["low"].mask == 1 << 68  # empty cells take no position


def test_registers_loaded_after_bind_are_unbound_until_bind(tmp_path):
    c = empty_map(csrmap)

    class D:
        def writereg(self, a, d):
            pass

        def readreg(self, a):
            return 1

    c.bind(D())
    c.load_csv(write(tmp_path, "0x1,a,d\n"))
    with pytest.raises(csrmap.BoardError):
        c.reg_dict["a"].read()
    c.bind(c.driver)
    assert c.reg_dict["a"].read() == 1


def test_interface(tmp_path):
    c = empty_map(csrmap)
    assert c.load_csv(filename=write(tmp_path, "1|a|d\n[OPTIONS]|\n_ATP_,k=v  \n"), sep="|") == {"k": "v  "}
    with pytest.raises(FileNotFoundError):
        c.load_csv(str(tmp_path / "missing.csv"))
    doc = csrmap.CsrMap.load_csv.__doc__
    assert doc.startswith("USAGE:") and "[OPTIONS]" in doc


# The widest register eye.register carries: bits 0 to 1023.
REGISTER_BITS = 1024


def cells_row(address, cells):
    return ",".join([address] + cells + ["d"]) + "\n"


@pytest.mark.parametrize("row,says", [
    ("0x1,a[10000000000],d\n", "bit 10000000000 of register a"),
    ("0x1,a[1024],d\n", "bit 1024 of register a"),
    ("0x1,a[1025:1023],,,d\n", "bit 1025 of register a"),
    (cells_row("0x1", ["x"] * (REGISTER_BITS + 1)), "1025 bit cells"),
    (cells_row("0x1", ["x"] * 20000), "20000 bit cells"),
], ids=["index far beyond", "index just beyond", "range reaching beyond", "row one cell too wide",
        "row of 20000 cells"])
def test_bits_beyond_a_register_are_refused_with_their_line(tmp_path, row, says):
    c = empty_map(csrmap)
    path = write(tmp_path, "0x0,z,d\n" + row + "0x5,late,d\n")
    with pytest.raises(ValueError) as e:
        c.load_csv(path)
    assert str(e.value).startswith("%s:2: " % path)
    assert says in str(e.value) and "1024 bits" in str(e.value)
    # The rows before it stay, nothing of it or after it is loaded.
    assert list(c.reg_dict) == ["z"] and c.wordsize == 1 and list(c.addr_desc) == [0]


def test_the_widest_register_loads(tmp_path):
    c = empty_map(csrmap)
    c.load_csv(write(tmp_path, "0x1,a[1023],b[1023:1021],RESERVED[10000000000],d\n" +
                     cells_row("0x2", ["top"] + [""] * (REGISTER_BITS - 1))))
    assert c.reg_dict["a"].rstruct == [(1, 4, 1023)]
    assert c.reg_dict["b"].rstruct == [(1, 3, 1021)]  # two positions left: value bits 1021 and 1022
    assert c.reg_dict["top"].mask == 1 << 1023
    assert c.wordsize == REGISTER_BITS
