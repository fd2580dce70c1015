"""save_raw, load_raw, load_contents and save_python on the simulated board."""
import random

import pytest

from files_support import bound_map, csrmap_module, empty_map

csrmap = csrmap_module()


@pytest.fixture
def bound():
    return bound_map()


def words(c, board):
    return {a: board.peek(a) for a in sorted({r.address for r in c.reg_dict.values()})}


def scramble(board, addrs, seed):
    rnd = random.Random(seed)
    for a in addrs:
        board.writereg(a, rnd.randrange(0x10000))


@pytest.mark.parametrize("loader", ["load_raw", "load_contents"])
def test_saved_contents_restore_every_register(bound, tmp_path, loader):
    c, board = bound
    scramble(board, words(c, board), seed=7)
    before = words(c, board)
    path = tmp_path / "raw.txt"
    c.save_raw(str(path))
    lines = path.read_text().splitlines()
    assert len(lines) == len(c.reg_dict) == 1421
    assert [ln.split(" : ")[0] for ln in lines] == list(c.reg_dict)
    first = next(iter(c.reg_dict))
    assert lines[0] == "%s : %d" % (first, c.reg_dict[first].raw_read())
    scramble(board, before, seed=8)
    assert words(c, board) != before
    getattr(c, loader)(str(path))
    assert words(c, board) == before


def test_load_contents_applies_write_translation(bound, tmp_path):
    c, board = bound
    path = tmp_path / "raw.txt"
    reg = c.reg_dict["LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL"]
    reg.options(wr_op="value+1")
    path.write_text("LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL : 10\n")
    c.load_contents(str(path))
    assert reg.raw_read() == 11
    c.load_raw(str(path))
    assert reg.raw_read() == 10


def recording_map():
    """A CsrMap of registers A and B that note each raw_write and write in `seen`."""
    c = empty_map(csrmap)
    seen = []

    class Reg:
        def raw_write(self, v):
            seen.append(("raw", v))

        def write(self, v):
            seen.append(("write", v))

    c.add_registers({"A": Reg(), "B": Reg()})
    return c, seen


def test_loader_messages_and_value_forms(tmp_path, capsys):
    c, seen = recording_map()
    path = tmp_path / "c.txt"
    path.write_text("A :5\nA : 6\nA :  7\nB : x : y\nA : \nA. : 1\nA  : 2\nNOSUCH : 1\nLANE0.X : 1\nA : 9")
    c.load_raw(str(path))
    assert seen == [("raw", "5"), ("raw", "6"), ("raw", " 7"), ("raw", "x : y"), ("raw", ""), ("raw", "9")]
    assert capsys.readouterr().out == ("File does not contain register  A.\n"
                                       "File does not contain register  A \n"
                                       "File does not contain register  NOSUCH\n"
                                       "File does not contain register  LANE0.X\n")
    seen.clear()
    c.load_contents(filename=str(path))
    assert seen[0] == ("write", "5") and len(seen) == 6


@pytest.mark.parametrize("loader,method", [("load_raw", "raw"), ("load_contents", "write")])
def test_byte_order_mark_before_the_first_line_is_no_part_of_its_name(tmp_path, capsys, loader, method):
    c, seen = recording_map()
    path = tmp_path / "c.txt"
    path.write_bytes("\ufeffA : 5\r\nB : 6\r\n".encode("utf-8"))
    getattr(c, loader)(str(path))
    assert seen == [(method, "5"), (method, "6")]
    assert capsys.readouterr().out == ""


def test_line_without_name_separator_fails_after_earlier_lines(tmp_path):
    c = empty_map(csrmap)
    seen = []

    class Reg:
        def raw_write(self, v):
            seen.append(v)

    c.add_registers({"A": Reg()})
    path = tmp_path / "c.txt"
    path.write_text("A : 1\nA: 2\nA : 3\n")
    with pytest.raises(AttributeError) as e:
        c.load_raw(str(path))
    assert str(e.value) == "%s:2: not a 'name : value' line: 'A: 2\\n'" % path
    assert seen == ["1"]
    path.write_text("A : 1\n\n")
    with pytest.raises(AttributeError, match="^%s:2: " % path):
        c.load_raw(str(path))


def word_map():
    """A CsrMap of the 16-bit register A at address 1, bound to a dictionary of words."""
    c = empty_map(csrmap)
    c.add_registers({"A": csrmap.Register(1, 0xFFFF)})

    class Words:
        def __init__(self):
            self.words = {}

        def writereg(self, address, data):
            self.words[address] = data

        def readreg(self, address):
            return self.words.get(address, 0)

    c.bind(Words())
    return c


# An error raised by the register class or by the reading of the file keeps
# its type and its message, and names the file and the line in a note.
@pytest.mark.parametrize("loader,text,line,error,message", [
    ("load_raw", b"A : 1\nA : abc\n", 2, ValueError, "register value 'abc' is not a number"),
    ("load_raw", b"A : 1\nA : 16.0\n", 2, ValueError, "register value '16.0' is not a number"),
    ("load_contents", b"A : 1\nA : x1\n", 2, ValueError, "register value 'x1' is not a number"),
    ("load_csv", b"0x1,A,d\n[OPTIONS],\nA,rd_op=1\nA,type=STEP(1)\n", 4, ValueError,
     "register type 'STEP(1)' needs STEP(start,stop,step)"),
    ("load_csv", b"0x1,A,d\n0x2,A[2000],d\n", 2, None, None),
], ids=["raw, text", "raw, 16.0", "contents, text", "csv, option refused", "csv, bit refused"])
def test_errors_of_the_register_name_the_file_and_line(tmp_path, loader, text, line, error, message):
    c = word_map()
    path = tmp_path / "in.txt"
    path.write_bytes(text)
    with pytest.raises(Exception) as e:
        getattr(c, loader)(str(path))
    if error is not None:
        assert type(e.value) is error and str(e.value) == message
        assert e.value.__notes__ == ["%s:%d: while loading this line" % (path, line)]
    else:  # refused by the loader itself: the place leads its message
        assert str(e.value).startswith("%s:%d: " % (path, line))


@pytest.mark.parametrize("loader", ["load_raw", "load_contents", "load_csv"])
def test_a_file_that_is_no_text_names_the_file(tmp_path, loader):
    c = word_map()
    path = tmp_path / "in.txt"
    path.write_bytes(b"A : 1\nA : caf\xe9\n")  # saved in a Latin code page
    with pytest.raises(UnicodeDecodeError) as e:
        getattr(c, loader)(str(path))
    assert e.value.__notes__[0].startswith("%s: while reading the file" % path)


def test_savers_on_empty_map_and_unbound(tmp_path):
    c = empty_map(csrmap)
    c.save_raw(str(tmp_path / "a"))
    c.save_python(str(tmp_path / "b"))
    assert (tmp_path / "a").read_text() == "" and (tmp_path / "b").read_text() == ""
    c = csrmap.CsrMap()
    with pytest.raises(csrmap.BoardError):
        c.save_raw(str(tmp_path / "c"))
    assert (tmp_path / "c").read_text() == ""
    with pytest.raises(FileNotFoundError):
        c.load_raw(str(tmp_path / "missing"))


class Recorder:
    """A board object for replay scripts: records board.NAME.write(value)."""

    def __init__(self):
        self.writes = []

    def __getattr__(self, name):
        rec = self

        class W:
            def write(self, value):
                rec.writes.append((name, value))

        return W()


def test_save_python_replays_every_write_in_order(bound, tmp_path):
    c, board = bound
    scramble(board, words(c, board), seed=11)
    before = words(c, board)
    path = tmp_path / "replay.py"
    c.save_python(str(path))
    text = path.read_text()
    first = next(iter(c.reg_dict))
    assert text.splitlines()[0] == "board.%s.write(%d)" % (first, c.reg_dict[first].raw_read())
    rec = Recorder()
    exec(compile(text, str(path), "exec"), {"board": rec})
    assert rec.writes == [(k, r.raw_read()) for k, r in c.reg_dict.items()]

    # Against a register file on another board: the same words come back.
    c2, board2 = bound_map()
    exec(compile(text, str(path), "exec"), {"board": c2})
    assert words(c2, board2) == before
    writes = [t for t in board2.trace if t[0] == "W"]
    assert len(writes) == 1421

    c.save_python(str(path), board="dut")
    assert all(line.startswith("dut.") for line in path.read_text().splitlines())


def test_save_python_refuses_names_that_are_not_identifiers(tmp_path):
    for bad in ["bad name", "x); import os; os.system('true') #", "class", "1abc", 5, "\ufb01le"]:
        c = empty_map(csrmap)
        c.add_registers({"ok": csrmap.Register(1, 1), bad: csrmap.Register(2, 1)})
        path = tmp_path / "r.py"
        with pytest.raises(ValueError, match="not a Python identifier"):
            c.save_python(str(path))
        assert not path.exists()


def test_save_python_writes_text_values_as_literals(tmp_path):
    c = empty_map(csrmap)

    class Odd:
        def __init__(self, v):
            self.v = v

        def raw_read(self):
            return self.v

    hostile = "1); open('pwned', 'w'); (\"\\\n"
    c.add_registers({"A": Odd(hostile), "B": Odd(True), "C": Odd(12)})
    path = tmp_path / "r.py"
    c.save_python(str(path))
    rec = Recorder()
    exec(compile(path.read_text(), str(path), "exec"), {"board": rec})
    assert rec.writes == [("A", hostile), ("B", 1), ("C", 12)]
    assert not (tmp_path / "pwned").exists()
    with pytest.raises(TypeError):
        c.save_python(str(path), board=5)


def test_usage_texts():
    for name in ("load_raw", "load_contents", "save_raw", "save_python"):
        assert getattr(csrmap.CsrMap, name).__doc__.startswith("USAGE:\n <reg_file instance>." + name)


@pytest.mark.parametrize("call,message", [
    (lambda c: c.save_raw(), "CsrMap.save_raw() missing 1 required positional argument: 'filename'"),
    (lambda c: c.load_raw("a", "b"), "CsrMap.load_raw() takes 2 positional arguments but 3 were given"),
    (lambda c: c.load_csv("a", ",", 1), "CsrMap.load_csv() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda c: c.get_names(name="x"), "CsrMap.get_names() got an unexpected keyword argument 'name'"),
    (lambda c: c.save_dictionary("x"), "CsrMap.save_dictionary() missing 1 required positional argument: 'dictname'"),
    (lambda c: c.save_python("x", filename="y"), "CsrMap.save_python() got multiple values for argument 'filename'"),
])
def test_file_methods_refuse_wrong_calls_like_python_methods(call, message):
    c = empty_map(csrmap)
    with pytest.raises(TypeError) as info:
        call(c)
    assert str(info.value) == message


def test_file_methods_take_keywords_and_defaults(tmp_path):
    c = empty_map(csrmap)
    assert c.get_names() == [] and c.get_names(filename="") == []
    path = tmp_path / "d.csv"
    path.write_text("0x10,a,b\n")
    assert c.load_csv(filename=str(path)) == {}
    assert c.load_csv(str(path), sep=";") == {}
    assert c.get_names() == ["a"]  # "b" is the description
    empty_map(csrmap).save_dictionary(dictname="regs", filename=str(tmp_path / "d.py"))
    assert (tmp_path / "d.py").read_text() == "regs = {\n}\n\n"
