import io
import sys

import numpy as np
import pytest

import t24_Vistra_0v3 as tv
from conftest import TraceFile


def test_module_contents():
    assert tv.__doc__ == "Created on Feb 14, 2020"
    names = [n for n in vars(tv) if not n.startswith("__")]
    assert names == ["np", "math", "testBit", "setBit", "toggleBit", "t24_Vistra",
                     "t24_scope_parms", "scope_dac_search", "scope_iqc_search", "scope_walk"]
    assert tv.np is np
    assert tv.t24_Vistra.__bases__ == (object,)
    assert tv.t24_Vistra.__doc__ == "\n    classdocs\n    "
    assert tv.t24_Vistra.__init__.__doc__ == "\n        Constructor\n        "
    assert hasattr(tv.t24_Vistra, "_t24_Vistra__t24_setup_data")


def test_constructor_prints_version_and_sets_attributes(capsys):
    rf = TraceFile()
    s = tv.t24_Vistra(rf)
    assert capsys.readouterr().out == "version = 1.00\n"
    assert list(vars(s)) == ["ui", "params", "agr", "asr", "regfile", "debug", "lane", "plotter",
                             "phs_steps_pmix", "iqc_steps_pmix", "pmux_code_space", "pmix_code_space",
                             "phs_code_space", "iqc_code_space", "demo"]
    assert isinstance(s.params, tv.t24_scope_parms)
    assert s.params.debug == 1 and s.debug == 1
    assert (s.lane, s.demo, s.plotter, s.ui) == (0, 1, 0, None)
    assert s.regfile is rf
    assert s.agr == rf.agr and s.asr == rf.asr
    assert rf.log == []  # no register access


def test_print_goes_through_a_replaced_stdout(monkeypatch):
    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    tv.t24_Vistra(TraceFile())
    assert buf.getvalue() == "version = 1.00\n"


def test_record_given_is_kept_and_copies_are_taken_once(capsys):
    p = tv.t24_scope_parms()
    p.lane, p.debug, p.demo = 1, 5, 0
    s = tv.t24_Vistra(TraceFile(), 7, p, "ui")
    assert s.params is p and (s.debug, s.lane, s.demo, s.plotter, s.ui) == (5, 1, 0, 7, "ui")
    p.debug = 99
    assert s.debug == 5
    for zero in (0.0, False):
        assert tv.t24_Vistra(TraceFile(), scope_params=zero).params.debug == 1


def test_constructor_failures(capsys):
    with pytest.raises(AttributeError):
        tv.t24_Vistra(object())
    with pytest.raises(AttributeError):
        tv.t24_Vistra(TraceFile(), 0, None)
    assert "version = 1.00" in capsys.readouterr().out
    with pytest.raises(TypeError):
        tv.t24_Vistra()
    with pytest.raises(TypeError):
        tv.t24_Vistra(TraceFile(), bogus=1)


def test_record_defaults_and_field_order():
    assert list(vars(tv.t24_scope_parms()).items()) == [
        ("phs_step", 2), ("dac_step", 2), ("dac_step_offset", 0), ("data_msk", "all"), ("stat_len", 2048),
        ("fast_vect", 1), ("val_plot", 2), ("lin_correction", 0), ("debug", 0), ("lane", 0),
        ("align_threshold", 0.9), ("demo", 1), ("sample_loop", 1), ("dac_range", 950), ("fig_composite", []),
        ("fig_pattern_1x", []), ("fig_pattern_0x", []), ("deb_map_table", []), ("dob_map_table", [])]
    assert list(vars(tv.scope_dac_search()).items()) == [
        ("init_dac_code", 256), ("init_bin_step", 128), ("num_bin_steps", 8), ("num_lin_steps", 16),
        ("corr_lvl", 0.5)]
    assert list(vars(tv.scope_iqc_search()).items()) == [
        ("num_iqc_steps", 0), ("reg_iqc_val", 0), ("reg_iqc_clk", 0), ("iqc_code", 0), ("corr_lvl", 0.5),
        ("incdec", 1)]
    assert list(vars(tv.scope_walk()).items()) == [
        ("num_iqc_steps", 0), ("incdec", 1), ("reg_iqc_val", 0), ("reg_iqc_clk", 0), ("reg_iqc_enb", 0),
        ("iqc_code", 0)]
    a, b = tv.t24_scope_parms(), tv.t24_scope_parms()
    a.fig_composite.append(1)
    assert b.fig_composite == []
    assert not hasattr(tv.scope_iqc_search(), "init_iqc_code")
    assert not hasattr(tv.scope_iqc_search(), "reg_iqc_enb")
    assert not hasattr(tv.scope_walk(), "init_iqc_code")
    r = tv.scope_walk()
    r.anything = 1
    with pytest.raises(TypeError):
        tv.scope_dac_search(256)
    assert tv.scope_dac_search.__doc__ is None


@pytest.mark.parametrize("fn,args,expect", [
    (tv.testBit, (5, 2), 4), (tv.testBit, (5, 1), 0), (tv.setBit, (5, 1), 7), (tv.toggleBit, (5, 0), 4),
    (tv.testBit, (1 << 40, 40), 1099511627776), (tv.setBit, (0, 100), 1 << 100),
    (tv.toggleBit, ((1 << 70) | 1, 70), 1), (tv.testBit, (6, 1), 2),
])
def test_bit_functions(fn, args, expect):
    assert fn(*args) == expect
    assert type(fn(*args)) is int


def test_bit_functions_on_numpy_ints_and_failures():
    r = tv.testBit(np.int64(6), np.int64(2))
    assert r == 4 and isinstance(r, np.integer)
    assert tv.setBit(int_type=np.int32(1), offset=3) == 9
    assert tv.testBit(True, 0) == 1
    with pytest.raises(ValueError):
        tv.testBit(5, -1)
    with pytest.raises(TypeError):
        tv.setBit(5, 1.0)
    with pytest.raises(TypeError):
        tv.toggleBit(5)


def test_code_space_tables(scope):
    s = scope
    assert (s.phs_steps_pmix, s.iqc_steps_pmix) == (35, 40)
    assert len(s.pmux_code_space) == 80 and len(s.pmix_code_space) == 80
    assert len(s.phs_code_space) == 80 and len(s.iqc_code_space) == 70
    assert list(s.pmux_code_space[:16]) == [0, 2, 4, 6, 8, 10, 12, 14, 14, 12, 10, 8, 6, 4, 2, 0]
    assert s.pmix_code_space.dtype == np.float64 and s.phs_code_space.dtype == np.float64
    assert np.issubdtype(s.iqc_code_space.dtype, np.integer)
    assert (s.pmix_code_space[0], s.pmix_code_space[39], s.pmix_code_space[40], s.pmix_code_space[79]) == \
        (78, 0, 144, 94)
    assert sorted(s.pmix_code_space) == list(range(0, 160, 2))
    assert s.iqc_code_space[7] == 8 and s.iqc_code_space[69] == 78
    assert s.phs_code_space[7] == s.phs_code_space[8] == 7 and s.phs_code_space[79] == 0
    for j in range(70):
        assert s.phs_code_space[s.iqc_code_space[j]] == j
    assert s.pmix_code_space[(78 + 2) % 80] == s.pmix_code_space[0]
    for k in range(80):  # neighbours differ in the fine part or only in the coarse part
        a, b = int(s.pmix_code_space[k]), int(s.pmix_code_space[(k + 1) % 80])
        assert abs(a - b) == 2 or a % 16 == b % 16
    for code, pos in ((6, 36), (112, 56), (46, 16)):
        assert list(np.where(s.pmix_code_space == code)[0]) == [pos]
    old = s.pmix_code_space
    s._t24_Vistra__t24_setup_data()
    assert s.pmix_code_space is not old and list(s.pmix_code_space) == list(old)
