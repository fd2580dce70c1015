import random

import pytest

import csrmap
from conftest import Driver

FIELD = "LANE0_RX_STAT_LD_VAL_1_SC1_START"
DOTTED = "LANE0.RX_STAT_LD_VAL_1.SC1_START"


def test_bind_defaults(driver):
    c = csrmap.CsrMap()
    assert c.bind(driver) is None
    assert c.driver is driver
    assert c.writefun == driver.writereg and c.readfun == driver.readreg
    assert all(r.regfile is c for r in c.reg_dict.values())


def test_bind_by_name_and_bound_method(driver):
    c = csrmap.CsrMap()
    c.bind(driver, "wr", "rd")
    assert c.writefun == driver.wr and c.readfun == driver.rd
    c.bind(driver, writefun=driver.wr, readfun=driver.rd)
    assert c.writefun == driver.wr and c.readfun == driver.rd
    c.bind(driver, "nosuch")
    assert c.writefun == driver.writereg
    other = Driver()
    c.bind(driver, other.writereg, other.readreg)
    assert c.writefun == driver.writereg and c.readfun == driver.readreg
    c.bind(driver, 42)
    assert c.writefun == driver.writereg
    driver.off = None
    c.bind(driver, "off")
    assert c.writefun == driver.writereg


def test_bind_plain_function_fails_after_driver_assigned(driver):
    c = csrmap.CsrMap()
    with pytest.raises(AttributeError):
        c.bind(driver, lambda a, d: None)
    assert c.driver is driver and c.writefun is None
    with pytest.raises(AttributeError):
        c.bind(driver, None, lambda a: 0)
    assert c.writefun == driver.writereg and c.readfun is None


def test_rebind_takes_the_new_drivers_methods(driver):
    c = csrmap.CsrMap()
    c.bind(driver)
    d2 = Driver()
    c.bind(d2)
    assert c.driver is d2
    assert c.writefun == d2.writereg and c.readfun == d2.readreg
    c.writereg(0x1100, 1)
    assert d2.calls == [("W", 0x1100, 1)] and driver.calls == []


def test_bind_to_driver_without_methods():
    c = csrmap.CsrMap()
    with pytest.raises(AttributeError):
        c.bind(object())


def test_unbound_board_errors():
    c = csrmap.CsrMap()
    with pytest.raises(csrmap.BoardError) as e:
        c.writereg(0x1100, 0x40)
    assert str(e.value) == "Not binded to board"
    assert c.reg_shaddow == {0x1100: 0x40}
    with pytest.raises(csrmap.BoardError, match="^Not binded to board$"):
        c.readreg(0x1100)
    c.shaddow_read = True
    assert c.readreg(0x1100) == 0x40
    with pytest.raises(csrmap.BoardError, match="^Not binded to board$"):
        c.readreg(0x1101)
    with pytest.raises(csrmap.BoardError) as e:
        c.flush()
    assert str(e.value) == "Not Binded to Board"
    c.delayed_write = True
    c.writereg(0x1102, 5)  # queued without a driver
    assert c.flush_list == [0x1102]
    with pytest.raises(csrmap.BoardError):
        c.flush()
    assert c.flush_list == [0x1102]
    with pytest.raises(csrmap.BoardError, match="^Not binded to board$"):
        c.agr(FIELD)


def test_read_and_write_through(driver):
    c = csrmap.CsrMap()
    c.bind(driver)
    driver.words[0x1100] = 0x40
    assert c.readreg(0x1100) == 0x40
    assert c.reg_shaddow[0x1100] == 0x40
    assert c.writereg(0x1100, 0x8040) is None
    assert driver.calls == [("R", 0x1100), ("W", 0x1100, 0x8040)]


def test_delayed_writes_and_flush_order(driver):
    c = csrmap.CsrMap()
    c.bind(driver)
    c.delayed_write = True
    c.writereg(0xA, 1)
    c.writereg(0xB, 2)
    c.writereg(0xA, 3)
    assert c.flush_list == [0xA, 0xB]
    assert c.readreg(0xA) == 3
    assert driver.calls == []
    assert c.flush() is None
    assert driver.calls == [("W", 0xA, 3), ("W", 0xB, 2)]
    assert c.flush_list == [] and c.delayed_write is True
    c.flush()
    assert len(driver.calls) == 2


def test_flush_failure_keeps_the_queue():
    class Flaky(Driver):
        def writereg(self, address, data):
            if address == 0xB:
                raise IOError("bus error")
            super().writereg(address, data)
    d = Flaky()
    c = csrmap.CsrMap()
    c.bind(d)
    c.delayed_write = 1
    c.writereg(0xA, 1)
    c.writereg(0xB, 2)
    with pytest.raises(IOError):
        c.flush()
    assert c.flush_list == [0xA, 0xB]


def test_driver_errors_propagate(driver):
    class Broken(Driver):
        def readreg(self, address):
            raise RuntimeError("read failed")
    d = Broken()
    c = csrmap.CsrMap()
    c.bind(d)
    with pytest.raises(RuntimeError):
        c.readreg(5)
    assert 5 not in c.reg_shaddow


def test_shadow_reads(driver):
    c = csrmap.CsrMap()
    c.bind(driver)
    driver.words[0x10] = 7
    c.shaddow_read = True
    assert c.readreg(0x10) == 7
    driver.words[0x10] = 8
    assert c.readreg(0x10) == 7
    c.shaddow_read = False
    assert c.readreg(0x10) == 8
    assert driver.calls == [("R", 0x10), ("R", 0x10)]


def test_asr_agr_by_both_names(driver, capsys):
    c = csrmap.CsrMap()
    c.bind(driver)
    driver.words[0x1100] = 0x8040
    assert c.agr(FIELD) == 1 and c.agr(DOTTED) == 1
    assert c.agr("LANE0_RX_STAT_LD_VAL_1_SC1_LD_VAL") == 0x40
    assert type(c.agr(FIELD)) is int
    assert c.asr(DOTTED, 0) is None
    assert driver.words[0x1100] == 0x0040
    assert c.asr(FIELD, 1) is None
    assert driver.words[0x1100] == 0x8040
    assert capsys.readouterr().out == ""


def test_asr_uses_the_call_form(driver):
    c = csrmap.CsrMap()
    c.bind(driver)
    seen = []

    class Fake:
        def __call__(self, value):
            seen.append(value)

        def write(self, value):
            raise AssertionError("asr must call the register")

        def bind(self, regfile):
            pass
    c.reg_dict_m["X.Y"] = Fake()
    assert c.asr("X.Y", 9) is None and seen == [9]


def test_unknown_names(driver, capsys):
    c = csrmap.CsrMap()
    c.bind(driver)
    assert c.asr("NOSUCH", 1) == "REG NAME ERROR"
    assert capsys.readouterr().out == "REG NAME ERROR ->NOSUCH<-\n"
    random.seed(1)
    state = random.getstate()
    values = set()
    for _ in range(200):
        v = c.agr("NOSUCH")
        assert type(v) is int and 1 <= v <= 10
        values.add(v)
    assert random.getstate() == state
    assert len(values) > 3
    assert capsys.readouterr().out == "REG NAME ERROR ->NOSUCH<-\n" * 200
    assert driver.calls == []
    with pytest.raises(AttributeError, match="is not known"):
        c.LANE0_RX_STAT_LD_VAL_1_NOSUCH = 1
