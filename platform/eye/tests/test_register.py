import pytest

from eye.register import BoardError, Register


class Words:
    """A register file stand-in that records the word accesses."""

    def __init__(self, words=None):
        self.words = dict(words or {})
        self.log = []

    def readreg(self, address):
        self.log.append(("R", address))
        return self.words.get(address, 0)

    def writereg(self, address, data):
        self.log.append(("W", address, data))
        self.words[address] = data


def bound(reg, words):
    reg.bind(words)
    return reg


def test_field_write_reads_the_word_and_keeps_other_bits():
    w = Words({0x10: 0xA5A5})
    r = bound(Register(0x10, 0x00F0), w)
    r.write(3)
    assert w.words[0x10] == 0xA535
    assert w.log == [("R", 0x10), ("W", 0x10, 0xA535)]
    assert r.read() == 3
    assert int(r) == 3


def test_whole_word_write_does_not_read():
    w = Words({0x10: 0xA5A5})
    r = bound(Register(0x10, 0xFFFF), w)
    r.write(0x1234)
    assert w.log == [("W", 0x10, 0x1234)]


def test_value_wider_than_field_is_cut_to_its_bits():
    w = Words()
    r = bound(Register(0x10, 0x0006), w)
    r.write(0xFF)
    assert w.words[0x10] == 0x0006
    r.write(-1)
    assert r.read() == 3


def test_pieces_over_several_words():
    w = Words({8: 0x000F, 9: 0x00FE, 10: 0x0001})
    r = Register(8, 0xF, 8)
    r.add_bits(9, 0xFE, 1)
    r.add_bits(10, 0x1, 0)
    assert r.rstruct == [(8, 0xF, 8), (9, 0xFE, 1), (10, 0x1, 0)]
    bound(r, w)
    assert r.raw_read() == 0xFFF
    w.words = {8: 0, 9: 0, 10: 0}
    r.raw_write(0x0A5)
    assert r.raw_read() == 0x0A5
    assert w.words[9] == (0xA5 >> 1) << 1 and w.words[10] == 1


def test_non_contiguous_mask():
    w = Words()
    r = bound(Register(0x10, 0b1010), w)
    r.write(3)
    assert w.words[0x10] == 0b1010
    assert r.read() == 3


def test_text_values_and_call_form():
    w = Words()
    r = bound(Register(0x10, 0xFFFF), w)
    r.raw_write("4660")
    assert w.words[0x10] == 4660
    r.write("0x10")
    assert r.raw_read() == 16
    r(" 010 ")
    assert r() == 10
    with pytest.raises(ValueError):
        r.write("ten")
    with pytest.raises(TypeError):
        r(1, 2)


def test_translations():
    w = Words()
    r = bound(Register(0x10, 0xFFFF), w)
    r.options(rd_op="value * 2")
    r.options(wr_op="value // 2 + (1 if value > 100 else 0)")
    assert r.rd_op == "value * 2" and r.wr_op.startswith("value //")
    r.write(200)
    assert w.words[0x10] == 101
    assert r.raw_read() == 101
    assert r.read() == 202
    assert int(r) == 202


@pytest.mark.parametrize("text", ["__import__('os')", "value.real", "open('x')", "[1]", "value if", "x + 1"])
def test_unsafe_or_bad_translations_are_refused(text):
    with pytest.raises(ValueError):
        Register(1, 1).options(rd_op=text)


def test_huge_power_is_refused_at_evaluation():
    w = Words({1: 1})
    r = bound(Register(1, 1), w)
    r.options(rd_op="10 ** (value * 1000)")
    with pytest.raises(ValueError):
        r.read()
    # Powers of powers are refused before they are computed (no hang).
    r.options(rd_op="((((value + 1) ** 256) ** 256) ** 256) ** 256")
    with pytest.raises(ValueError, match="too large"):
        r.read()
    r.options(rd_op="(value + 1) ** 16")
    assert r.read() == 2 ** 16


def test_types():
    r = Register(1, 0xFF)
    assert "type_of_reg" not in r.__dict__ and "rd_op" not in r.__dict__
    r.options(type="STEP(0,63,1)")
    assert r.type_of_reg == "STEP" and r.step == ("0", "63", "1")
    r.options(type="ENUM('off' : 0, 'on' : 1)")
    assert r.type_of_reg == "ENUM" and r.enum == {"off": 0, "on": 1}
    assert str(r.enum).replace("{", "(").replace("}", ")") == "('off': 0, 'on': 1)"
    w = Words()
    bound(r, w)
    r.write("on")
    assert w.words[1] == 1
    for bad in ["STEP(0,1)", "FOO(1)", "ENUM(1 2)", "ENUM"]:
        with pytest.raises(ValueError):
            r.options(type=bad)


def test_unbound_register_raises_board_error():
    r = Register(1, 1)
    with pytest.raises(BoardError, match="Not binded to board"):
        r.read()
    with pytest.raises(BoardError):
        r.write(1)
    assert issubclass(BoardError, Exception)


def test_constructor_checks_numbers():
    with pytest.raises(TypeError):
        Register("1", 1)
    with pytest.raises(ValueError):
        Register(1, -1)
    r = Register(0x1020, 0xFFFF)
    assert (r.address, r.mask) == (0x1020, 0xFFFF)
    assert repr(r) == "Register(0x1020, 0xffff)"


def test_constructor_takes_the_options_an_exported_dictionary_names():
    r = Register(0x15, 0x80, 0, wr_op="value & 1", type="ENUM('on': 1, 'off': 0)")
    assert r.wr_op == "value & 1" and r.type_of_reg == "ENUM" and r.enum == {"on": 1, "off": 0}
    assert "rd_op" not in r.__dict__
    plain = Register(0x15, 0x80, 0)
    assert not {"rd_op", "wr_op", "type_of_reg"} & set(plain.__dict__)


@pytest.mark.parametrize("pieces", [
    [(0, 1, 10 ** 10)], [(0, 1, 1024)], [(0, 0xF, 1021)], [(0, 1 << 1024, 0)],
    [(0, 1, 0), (1, 1, 1024)], [(0, 1, 0), (1, 3 << 1023, 0)],
], ids=["index far beyond", "index just beyond", "piece reaching beyond", "mask beyond",
        "added index beyond", "added mask beyond"])
def test_bits_beyond_a_register_are_refused(pieces):
    with pytest.raises(ValueError, match="1024 bits"):
        r = Register(*pieces[0])
        for p in pieces[1:]:
            r.add_bits(*p)


def test_the_widest_register_reads_and_writes():
    w = Words({0: 0xFFFF, 1: 1})
    r = Register(0, 0x7, 1021)
    r.add_bits(1, 1 << 1023, 0)
    bound(r, w)
    assert r.raw_read() == 7 << 1021
    r.raw_write(1 << 1023)
    assert w.words[0] == 0xFFFC | 0x4
