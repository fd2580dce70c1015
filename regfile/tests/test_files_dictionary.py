"""save_dictionary: the dictionary source file, executed back into registers."""
import os

import pytest

import eye.register
from files_support import csrmap_module, empty_map

csrmap = csrmap_module()
DATA = os.path.join(os.path.dirname(__file__), "data")
DOC = ("USAGE:\n <reg_file instance>.save_dictionary(filename)\n"
       "    Stores into a file an pyhton description of the dictionary.")


def rebuild(path, dictname="regs", with_options=True, extra=None):
    """Executes a dictionary source file; Register takes the options it names."""

    def Register(address, mask, index, rd_op=None, wr_op=None, type=None):
        r = eye.register.Register(address, mask, index)
        r.given = {"rd_op": rd_op, "wr_op": wr_op, "type": type}
        return r

    # With options the outside module's own Register rebuilds the file.
    ns = {"Register": eye.register.Register if with_options else Register}
    ns.update(extra or {})
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), ns)
    return ns[dictname]


def same_register(a, b):
    assert (a.address, a.mask, list(a.rstruct)) == (b.address, b.mask, list(b.rstruct))
    for attr in ("rd_op", "wr_op", "type_of_reg", "step", "enum"):
        assert a.__dict__.get(attr) == b.__dict__.get(attr), attr


def test_reg16B_golden(tmp_path):
    c = empty_map(csrmap)
    r = csrmap.Register(8, 0xF, 8)
    r.add_bits(9, 0xFE, 1)
    r.add_bits(10, 0x1, 0)
    c.add_registers({"reg16B": r})
    c.save_dictionary(str(tmp_path / "d.py"), "regs")
    with open(os.path.join(DATA, "reg16B_dictionary.py.txt")) as f:
        assert (tmp_path / "d.py").read_text() == f.read()
    regs = rebuild(str(tmp_path / "d.py"))
    same_register(regs["reg16B"], r)


def test_builtin_map_and_loaded_definitions_round_trip(tmp_path):
    c = csrmap.CsrMap()
    c.load_csv(os.path.join(DATA, "worked_example.csv"))
    c.reg_dict["flag"].options(type="ENUM('on' : 1, 'off' : 0)", wr_op="value & 1")
    c.save_dictionary(filename=str(tmp_path / "d.py"), dictname="phy")
    text = (tmp_path / "d.py").read_text()
    assert text.count("## Adding remaining bits\n") == 1
    assert "\t'mode'\t: Register(0x10,0x60,0, rd_op = \"value*2\"),\n" in text
    assert "\t'lvl'\t: Register(0x10,0x8,3, type = \"STEP(0,63,1)\"),\n" in text
    assert ("\t'flag'\t: Register(0x15,0x80,0, wr_op = \"value & 1\", type = \"ENUM('on': 1, 'off': 0)\"),\n"
            in text)
    phy = rebuild(str(tmp_path / "d.py"), "phy")
    assert list(phy) == c.get_names()
    for name, reg in c.reg_dict.items():
        same_register(phy[name], reg)


def test_empty_map_and_other_types(tmp_path):
    c = empty_map(csrmap)
    c.save_dictionary(str(tmp_path / "d.py"), "regs")
    assert (tmp_path / "d.py").read_text() == "regs = {\n}\n\n"
    r = csrmap.Register(0x10, 0x1)
    r.rd_op = "value"
    r.wr_op = "value"
    r.type_of_reg = "OTHER"
    c.add_registers({"r": r})
    c.save_dictionary(str(tmp_path / "d.py"), "regs")
    # A type of another kind leaves the type piece out: the file stays Python.
    assert (tmp_path / "d.py").read_text() == (
        "regs = {\n\t'r'\t: Register(0x10,0x1,0, rd_op = \"value\", wr_op = \"value\"),\n}\n\n")
    rebuild(str(tmp_path / "d.py"))


def test_failures(tmp_path):
    c = empty_map(csrmap)
    c.add_registers({"r": csrmap.Register(1, 1)})
    with pytest.raises(TypeError):
        c.save_dictionary(str(tmp_path / "d.py"), 5)
    assert (tmp_path / "d.py").read_text() == ""
    r = csrmap.Register(2, 1)
    r.rstruct = [(2, 1)]
    c.add_registers({"s": r})
    with pytest.raises(ValueError, match="not enough values"):
        c.save_dictionary(str(tmp_path / "d.py"), "regs")
    assert (tmp_path / "d.py").read_text() == "regs = {\n\t'r'\t: Register(0x1,0x1,0),\n"
    r.rstruct = [(2, 1, 0)]
    r.rd_op = 5
    with pytest.raises(TypeError):
        c.save_dictionary(str(tmp_path / "d.py"), "regs")
    with pytest.raises(FileNotFoundError):
        c.save_dictionary(str(tmp_path / "no" / "d.py"), "regs")


HOSTILE = [
    'value*2 # "quoted" and \'single\'',
    "back\\slash\\",
    "new\nline\r\nend",
    '"); TRIPPED.append(1) #',
    "'); TRIPPED.append(2) #",
    '""" + str(TRIPPED.append(3)) + """',
    "\\x41 \\n \\u0041 literal escapes",
    "tab\there \x00 nul \x1b esc \u2028 sep \x85 nel \u00e9\u00fc",
    "",
    "{braces} in a label",
]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_texts_survive_and_run_no_code(tmp_path, monkeypatch, text):
    monkeypatch.chdir(tmp_path)
    c = empty_map(csrmap)
    ops = csrmap.Register(0x10, 0x1)
    ops.rd_op = text
    ops.wr_op = text + "w"
    ops.type_of_reg = "STEP"
    ops.step = (text, "1", text)
    en = csrmap.Register(0x11, 0x3, 2)
    en.add_bits(0x12, 0x1, 0)
    en.type_of_reg = "ENUM"
    en.enum = {text: 1, "x": 2}
    c.add_registers({"ops": ops, text + "'name\"": en})
    c.save_dictionary("d.py", "regs")
    tripped = []
    regs = rebuild("d.py", with_options=False, extra={"TRIPPED": tripped})
    assert tripped == []
    assert sorted(os.listdir(".")) == ["d.py"]
    assert regs["ops"].given == {"rd_op": text, "wr_op": text + "w",
                                 "type": "STEP(%s,1,%s)" % (text, text)}
    en2 = regs[text + "'name\""]
    assert en2.given["type"] == "ENUM(" + str(en.enum)[1:-1] + ")"
    check = eye.register.Register(1, 1)
    check.options(type=en2.given["type"])
    assert check.enum == en.enum
    assert en2.rstruct == en.rstruct


def test_usage_text():
    assert csrmap.CsrMap.save_dictionary.__doc__ == DOC
