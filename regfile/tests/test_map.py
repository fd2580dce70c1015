import base64
import collections

import csrmap

FIRST = "LANE0.ASIC_RX_OVRD_IN_0.RESET_OVRD_EN   1:1     0x1020  LANE0.ASIC_RX_OVRD_IN_0 0x0000  RW\n"
LAST = ("RAWLANEAON3.DFE_DATA1_ODD_HIGH_VDAC_OFST.VAL\t8:0\t0x36d0\t"
        "RAWLANEAON3.DFE_DATA1_ODD_HIGH_VDAC_OFST\t0x0100\tRW\n")


def test_reg_dat_lists():
    m = csrmap.reg_dat()
    assert type(m).__bases__ == (object,)
    assert len(m.regs) == 1044 and len(m.regsb) == 1044
    assert m.regs[0] == FIRST
    assert m.regs[-1] == LAST
    for text, line in zip(m.regsb, m.regs):
        assert base64.b64decode(text).decode(encoding="utf-8") == line
        assert base64.b64encode(line.encode("utf-8")).decode("ascii") == text
        assert line.endswith("\n") and line.count("\n") == 1 and "\r" not in line


def test_named_lines():
    regs = csrmap.reg_dat().regs
    assert regs[207].split()[0] == "LANE1.ASIC_RX_OVRD_IN_0.RESET"
    assert regs[830].split()[0] == "RAWLANE0.PCS_XF_RX_PCS_IN_5.ADAPT_MODE"
    assert regs[866].split()[0] == "RAWLANE0.RX_CTL_RX_PHSADJ_LIN.RX_PHSADJ_LIN"
    assert regs[883] == "LANE1.ASIC_RX_OVRD_EQ_IN_4.EQ_IQ\t7:0\t0x122e\tLANE1.ASIC_RX_OVRD_EQ_IN_4\t0x002E\tRW\tOverride\n"


def test_columns_access_and_separators():
    regs = csrmap.reg_dat().regs
    access = collections.Counter(line.split()[5] for line in regs)
    assert access == {"RW": 724, "R": 320}
    for i, line in enumerate(regs):
        cells = line.split()
        assert len(cells) == (7 if i == 883 else 6), i
        if i < 866:
            assert "\t" not in line
            assert line.expandtabs(8) == line
            # each column but the last padded to the next multiple of eight
            body = line.rstrip("\n")
            pos = 0
            for cell in cells[:-1]:
                pos = body.index(cell, pos) + len(cell)
                nxt = len(body) - len(body[pos:].lstrip(" "))
                assert nxt % 8 == 0 and 1 <= nxt - pos <= 8
                pos = nxt
        else:
            assert " " not in line and line.count("\t") == len(cells) - 1
        assert cells[0].rsplit(".", 1)[0] == cells[3]
        assert cells[2].startswith("0x") and len(cells[2]) == 6 and cells[2] == cells[2].lower()
        assert cells[4].startswith("0x") and cells[4][2:] == cells[4][2:].upper()
        if cells[0].split(".")[-1].startswith("RESERVED_"):
            assert cells[5] == "R"


def test_per_lane_line_counts():
    regs = csrmap.reg_dat().regs
    lanes = collections.Counter(line.split(".")[0] for line in regs)
    want = {"LANE0": 215, "LANE1": 216, "LANE2": 216, "LANE3": 215, "LANEX": 8,
            "RAWLANEX": 1, "RAWLANEAONX": 25}
    for n in range(4):
        want["RAWLANE%d" % n] = 10
        want["RAWLANEAON%d" % n] = 27
    assert dict(lanes) == want


def test_group_line_ranges():
    regs = csrmap.reg_dat().regs
    fams = [line.split(".")[0] for line in regs]
    assert fams[0] == "LANE0" and fams[206] == "LANE0" and fams[207] == "LANE1"
    assert fams[415] == "LANE2" and fams[623] == "LANE3" and fams[829] == "LANE3"
    assert all(f.startswith("RAWLANE") and not f.startswith("RAWLANEAON") for f in fams[830:866])


def test_two_objects_hold_distinct_lists():
    a, b = csrmap.reg_dat(), csrmap.reg_dat()
    assert a.regs == b.regs and a.regs is not b.regs and a.regsb is not b.regsb
    a.regs.append("x")
    a.regsb.clear()
    assert len(b.regs) == 1044 and len(b.regsb) == 1044
    a.extra = 1  # a plain instance


def test_map_in_a_register_file():
    c = csrmap.CsrMap()
    assert len(c.reg_dict) == 1421 and len(c.reg_dict_m) == 1421
    registers = {line.split()[3] for line in csrmap.reg_dat().regs}
    assert len(registers) == 377
    assert all(c.reg_dict_m[r].mask == 0xFFFF for r in registers)
    assert len(c.reg_dict) - len(registers) == 1044
    for key, reg in c.reg_dict_m.items():
        assert c.reg_dict[key.replace(".", "_")] is reg
    assert len({reg.address for name, reg in c.reg_dict_m.items() if name in registers}) == 377
    r = c.reg_dict["LANE1_ASIC_RX_OVRD_IN_0_RESET"]
    assert (r.address, r.mask) == (0x1220, 1)
    assert "LANE0.ASIC_RX_OVRD_IN_0.RESET" not in c.reg_dict_m
    assert "LANE3_ASIC_RX_OVRD_VCO_IN_RESERVED_15_13" not in c.reg_dict
    r = c.reg_dict["LANE0_ASIC_RX_OVRD_IN_0"]
    assert (r.address, r.mask) == (0x1020, 0xFFFF)
    r = c.reg_dict_m["LANEX.RX_DPLL_FREQ.VAL"]
    assert (r.address, r.mask) == (0x509D, 0x3FFF)
    assert "RAWLANEAONX.DFE_DATA1_EVEN_HIGH_VDAC_OFST.VAL" not in c.reg_dict_m
    assert c.reg_dict_m["RAWLANEAON3.DFE_DATA1_EVEN_HIGH_VDAC_OFST.VAL"].address == 0x36CE
    r = c.reg_dict_m["RAWLANE2.PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL"]
    assert (r.address, r.mask) == (0x2414, 0x18)
    assert c.reg_dict["LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RESERVED_15_2"].mask == 0xFFFC


def test_key_order_register_before_its_fields():
    c = csrmap.CsrMap()
    keys = list(c.reg_dict)
    assert keys[:3] == ["LANE0_ASIC_RX_OVRD_IN_0", "LANE0_ASIC_RX_OVRD_IN_0_RESET_OVRD_EN",
                        "LANE0_ASIC_RX_OVRD_IN_0_INVERT"]
    assert keys[-2:] == ["RAWLANEAON3_DFE_DATA1_ODD_HIGH_VDAC_OFST", "RAWLANEAON3_DFE_DATA1_ODD_HIGH_VDAC_OFST_VAL"]


def test_reg_dat_takes_no_argument():
    import pytest
    with pytest.raises(TypeError):
        csrmap.reg_dat(1)


def test_constructor_parses_what_reg_dat_gives(monkeypatch):
    real = csrmap.reg_dat

    class Small:
        def __init__(self):
            self.regs = real().regs[:3] + ["EXTRA.R.F 0:0 0x10\n"]
    monkeypatch.setattr(csrmap, "reg_dat", Small)
    c = csrmap.CsrMap()
    assert list(c.reg_dict) == ["LANE0_ASIC_RX_OVRD_IN_0", "LANE0_ASIC_RX_OVRD_IN_0_RESET_OVRD_EN",
                                "LANE0_ASIC_RX_OVRD_IN_0_INVERT", "LANE0_ASIC_RX_OVRD_IN_0_INVERT_OVRD_EN",
                                "EXTRA_R", "EXTRA_R_F"]


def test_map_lines_in_another_order_give_the_same_objects():
    lines = csrmap.reg_dat().regs
    c = csrmap.CsrMap()
    c.reg_dict, c.reg_dict_m = {}, {}
    c.parse(list(reversed(lines)))
    ref = csrmap.CsrMap()
    assert set(c.reg_dict) == set(ref.reg_dict)
    for k, r in ref.reg_dict.items():
        if r.mask != 0xFFFF:
            assert (c.reg_dict[k].address, c.reg_dict[k].mask) == (r.address, r.mask)
