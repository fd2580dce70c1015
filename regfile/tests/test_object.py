import os

import pytest

import csrmap
import eye.register

STORED = ["reg_dict", "reg_dict_m", "wordsize", "addr_desc", "driver", "delayed_write", "shaddow_read",
          "reg_shaddow", "flush_list", "writefun", "readfun", "log"]


def test_module_contents():
    assert csrmap.Register is eye.register.Register
    assert csrmap.BoardError is eye.register.BoardError
    assert callable(csrmap.int2bin)
    assert csrmap.CsrMap.__bases__ == (object,)
    assert csrmap.CsrMap.__module__ == "csrmap"
    methods = [k for k in vars(csrmap.CsrMap) if not k.startswith("__") or k in
               ("__init__", "__getattr__", "__setattr__")]
    mine = ["__init__", "_CsrMap__initLogging", "__getattr__", "__setattr__", "bind", "readreg",
            "writereg", "flush", "add_registers", "load_dat", "parse", "asr", "agr"]
    assert [m for m in methods if m in mine] == mine


def test_construction(in_tmp):
    c = csrmap.CsrMap()
    assert list(vars(c)) == STORED
    assert c.wordsize == 8 and c.log is False
    assert c.driver is None and c.writefun is None and c.readfun is None
    assert c.delayed_write is False and c.shaddow_read is False
    assert c.addr_desc == {} and c.reg_shaddow == {} and c.flush_list == []
    assert not os.path.exists("logs")
    with pytest.raises(AttributeError, match="^Error : 'logger' is not known$"):
        c.logger
    assert not hasattr(c, "logger")
    c2 = csrmap.CsrMap(wordsize=16, log=0)
    assert c2.wordsize == 16 and c2.log is False
    assert c2.reg_dict is not c.reg_dict


@pytest.mark.parametrize("args,kwargs", [((1, 2, 3, 4), {}), ((), {"size": 8}), ((8,), {"wordsize": 8})])
def test_constructor_arguments(args, kwargs):
    with pytest.raises(TypeError):
        csrmap.CsrMap(*args, **kwargs)


def test_assignment_rules():
    c = csrmap.CsrMap()
    for name in STORED + ["logger"]:
        setattr(c, name, getattr(c, name, None))
    c.delayed_write = 1
    assert c.__dict__["delayed_write"] == 1
    with pytest.raises(AttributeError) as e:
        c.verbose = 1
    assert str(e.value) == "Error : 'verbose' is not known"
    assert "verbose" not in vars(c)
    with pytest.raises(AttributeError, match="^Error : 'LANE0.RX_STAT_LD_VAL_1' is not known$"):
        setattr(c, "LANE0.RX_STAT_LD_VAL_1", 1)


def test_register_names_as_attributes():
    c = csrmap.CsrMap()
    reg = c.reg_dict["LANE0_RX_STAT_LD_VAL_1_SC1_START"]
    assert c.LANE0_RX_STAT_LD_VAL_1_SC1_START is reg
    assert hasattr(c, "LANE0_RX_STAT_LD_VAL_1")
    calls = []
    reg.write = calls.append
    c.LANE0_RX_STAT_LD_VAL_1_SC1_START = 1
    assert calls == [1]
    assert "LANE0_RX_STAT_LD_VAL_1_SC1_START" not in vars(c)
    with pytest.raises(AttributeError) as e:
        getattr(c, "LANE0.RX_STAT_LD_VAL_1")
    assert str(e.value) == "Error : 'LANE0.RX_STAT_LD_VAL_1' is not known"
    assert not hasattr(c, "nosuch")


def test_reading_an_unknown_name_on_a_bare_object():
    c = csrmap.CsrMap.__new__(csrmap.CsrMap)
    with pytest.raises(AttributeError, match="^Error : 'reg_dict' is not known$"):
        c.reg_dict
    import copy
    d = copy.copy(csrmap.CsrMap())
    assert len(d.reg_dict) == 1421


@pytest.mark.parametrize("number,width,want", [
    (5, 8, "00000101"), ("5", 4, "0101"), (300, 8, "100101100"), (-5, 8, "-0000101"),
    (5.9, 4, "0101"), (0, 1, "0"), (0, 0, "0"), (255, 8, "11111111"), (1 << 40, 4, "1" + "0" * 40),
])
def test_int2bin(number, width, want):
    assert csrmap.int2bin(number, width) == want
    assert csrmap.int2bin(number=number, width=width) == want


@pytest.mark.parametrize("number,width,exc", [("x", 8, ValueError), (None, 8, TypeError), ("0x5", 8, ValueError),
                                              (5, "w", ValueError), (5, -1, ValueError)])
def test_int2bin_errors(number, width, exc):
    with pytest.raises(exc):
        csrmap.int2bin(number, width)


def test_add_registers():
    c = csrmap.CsrMap()
    old = c.reg_dict["LANE0_RX_STAT_LD_VAL_1"]
    new = csrmap.Register(1, 1)
    extra = csrmap.Register(2, 2)
    assert c.add_registers({"LANE0_RX_STAT_LD_VAL_1": new, "EXTRA": extra}) is None
    assert c.reg_dict["LANE0_RX_STAT_LD_VAL_1"] is new
    assert c.reg_dict_m["LANE0.RX_STAT_LD_VAL_1"] is old
    assert c.EXTRA is extra and "EXTRA" not in c.reg_dict_m
    assert list(c.reg_dict)[-1] == "EXTRA"
    assert extra.regfile is None
