"""t24_scope_init on a recording register file, with spies on the searches:
arguments, register sequences, stores, cancels, messages and the mended faults."""
import pytest

import t24_Vistra_0v3 as tv
from bringup_rig import PUBLIC_RESULTS, Recording, recording_rig, written
from conftest import UI, lane_names

L = "LANE0"
FSM = "RAWLANE0_FSM_FSM_OVRD_CTL"


def run(scope):
    return scope.t24_scope_init()


# ---- arguments and the lane check ----

@pytest.mark.parametrize("call", [
    lambda s: s.t24_scope_init(5),
    lambda s: s.t24_scope_init(bogus=1),
    lambda s: tv.t24_Vistra.t24_scope_init(s, self=s),
], ids=["extra-positional", "unknown-keyword", "self-twice"])
def test_argument_errors_make_no_access(capsys, call):
    rf, scope, spies = recording_rig(capsys)
    with pytest.raises(TypeError):
        call(scope)
    assert rf.log == []


def test_called_through_the_class_with_self_keyword(capsys):
    rf, scope, spies = recording_rig(capsys)
    assert tv.t24_Vistra.t24_scope_init(self=scope) is None
    assert scope.slc_odd_addr == 34


def test_missing_start_attribute_raises_before_any_access(capsys):
    rf, scope, spies = recording_rig(capsys)
    del scope.params.stat_len
    with pytest.raises(AttributeError, match="stat_len"):
        scope.t24_scope_init()
    assert rf.log == []


def test_unknown_lane_is_refused_before_the_first_access(capsys):
    from bringup_rig import model_rig
    model, board, regfile, scope = model_rig(lane=7)
    board.clear_trace()
    with pytest.raises(ValueError, match="lane 7"):
        scope.t24_scope_init()
    assert board.trace == []
    assert not hasattr(scope, "pcs")
    assert "REG NAME ERROR" not in capsys.readouterr().out


# ---- results: what is stored, in which order ----

def test_store_order_and_values(capsys):
    rf, scope, spies = recording_rig(capsys, cls=Recording)
    rf.values[FSM] = 0x0123
    scope.stores.clear()
    assert scope.t24_scope_init() is None
    public = [n for n in scope.stores if n in PUBLIC_RESULTS]
    assert public == ["pcs", "fsm_state", "iqc_parms", "cal_phs_code", "cal_slc_odd_0x_code", "iqc_code",
                      "phs_code", "nyquist", "pttrn_list", "byp_rx", "rate_rx", "cal_slc_odd_0x_code",
                      "cal_slc_odd_1x_code", "cal_slc_evn_0x_code", "cal_slc_evn_1x_code", "iqc_parms", "fsm_state",
                      "slc_evn_addr", "slc_odd_addr"]
    assert scope.fsm_state == 0x0123 and scope.pcs == 1
    assert scope.iqc_code == 37 and type(scope.phs_code) is int and scope.phs_code == 33
    assert scope.cal_phs_code == 33
    assert list(scope.pttrn_list) == [0, 2, 4, 6] and scope.nyquist is False
    assert (scope.byp_rx, scope.rate_rx, scope.slc_evn_addr, scope.slc_odd_addr) == (0, 0, 33, 34)
    assert scope.cal_slc_evn_1x_code == scope.cal_slc_odd_0x_code == 200  # floor(300/2 + 100/2)
    assert scope.iqc_parms.reg_iqc_enb == "_ANA_RX_ANA_IQC_BYP_OVRD_EN"


# ---- lane state capture ----

class Interrupting(Exception.__base__):  # a BaseException that is no Exception
    pass


@pytest.mark.parametrize("raised,pcs", [(None, 1), (RuntimeError, 0), (KeyError, 0)], ids=["reads", "runtime", "key"])
def test_fsm_probe(capsys, raised, pcs):
    rf, scope, spies = recording_rig(capsys)
    if raised:
        def fail():
            raise raised("no FSM")
        rf.scripts[FSM] = fail
    scope.t24_scope_init()
    fsm = [(k, v) for k, n, v in rf.log if n == FSM]
    assert scope.pcs == pcs
    assert fsm == ([("R", 0), ("R", 0), ("W", 16384)] if pcs else [])
    assert capsys.readouterr().out == ""
    assert hasattr(scope, "fsm_state") == bool(pcs)


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit, Interrupting])
def test_fsm_probe_lets_interrupts_through(capsys, raised):
    rf, scope, spies = recording_rig(capsys)

    def fail():
        raise raised()
    rf.scripts[FSM] = fail
    with pytest.raises(raised):
        scope.t24_scope_init()
    assert not hasattr(scope, "pcs")


@pytest.mark.parametrize("ovrd,field", [(1, "_ASIC_RX_OVRD_IN_0_RX_DFE_BYPASS"), (0, "_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS")])
def test_bypass_and_rate_come_from_the_override_when_enabled(capsys, ovrd, field):
    rf, scope, spies = recording_rig(capsys)
    rf.values[L + "_ASIC_RX_OVRD_IN_0_RX_DFE_BYPASS_OVRD_EN"] = ovrd
    rf.values[L + "_ASIC_RX_OVRD_IN_1_RATE_OVRD_EN"] = ovrd
    rf.values[L + field] = 1
    rf.values[L + ("_ASIC_RX_OVRD_IN_1_RATE" if ovrd else "_ASIC_RX_ASIC_IN_0_RATE")] = 3
    scope.t24_scope_init()
    assert (scope.byp_rx, scope.rate_rx) == (1, 3)
    other = "_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS" if ovrd else "_ASIC_RX_OVRD_IN_0_RX_DFE_BYPASS"
    assert L + other not in rf.names()


# ---- scope-mode entry and slicer path: the write tables ----

ENTRY = {
    1: ["_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN=1", "_ANA_RX_SCOPE_RX_ANA_SCOPE_CLK_SEL=1", "_ANA_RX_SCOPE_RX_ANA_SCOPE_SEL=1",
        "_ANA_RX_SCOPE_RX_ANA_SCOPE_EN=1", "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN=1",
        "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN_OVRD_EN=1"],
    0: ["_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN=1", "_ANA_RX_SCOPE_RX_ANA_SCOPE_CLK_SEL=0", "_ANA_RX_SCOPE_RX_ANA_SCOPE_SEL=1",
        "_ANA_RX_SCOPE_RX_ANA_SCOPE_EN=1", "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN=1",
        "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN=1"],
}
PATH = {1: ("_ANA_RX_ANA_IQC_DATA_OVRD_VAL", "_ANA_RX_ANA_IQC_DATA_OVRD_EN", "_ANA_RX_ANA_IQC_DATA_ADJUST_CLK_VAL"),
        0: ("_ANA_RX_ANA_IQC_BYP_OVRD_VAL", "_ANA_RX_ANA_IQC_BYP_OVRD_EN", "_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL")}


@pytest.mark.parametrize("byp", [1, 0])
@pytest.mark.parametrize("rate,code", [(0, 6), (1, 112), (2, 46), (7, 46)])
@pytest.mark.parametrize("vco_ovrd,vco", [(1, 2148), (0, 2348)])
def test_scope_entry_and_start_code(capsys, byp, rate, code, vco_ovrd, vco):
    rf, scope, spies = recording_rig(capsys)
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS"] = byp
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RATE"] = rate
    rf.values[L + "_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG_OVRD_EN"] = vco_ovrd
    rf.values[L + "_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG"] = 100
    rf.values[L + "_ASIC_RX_CDR_VCO_ASIC_IN_RX_CDR_VCO_CONFIG"] = 300
    scope.t24_scope_init()
    log = [(k, n[len(L):], v) for k, n, v in rf.log if n.startswith(L + "_")]
    start = log.index(("W", "_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN", 1))
    entry = ["%s=%s" % (n, v) for k, n, v in log[start:start + 6]]
    assert entry == ENTRY[byp]
    vco_part = log[start + 6:start + 10]
    vco_read = "_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG" if vco_ovrd else "_ASIC_RX_CDR_VCO_ASIC_IN_RX_CDR_VCO_CONFIG"
    assert [x[:2] for x in vco_part] == [("R", "_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG_OVRD_EN"), ("R", vco_read),
                                         ("W", "_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG"),
                                         ("W", "_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG_OVRD_EN")]
    assert vco_part[2][2] == vco
    val, enb, clk = PATH[byp]
    assert log[start + 10:start + 13] == [("W", val, code), ("W", enb, 1), ("W", clk, 1)]
    assert (scope.iqc_parms.reg_iqc_val, scope.iqc_parms.reg_iqc_clk, scope.iqc_parms.reg_iqc_enb) == (val, clk, enb)
    assert (scope.slc_evn_addr, scope.slc_odd_addr) == ((25, 29) if byp else (33, 34))


def test_statistics_defaults_are_48_fixed_writes(capsys):
    rf, scope, spies = recording_rig(capsys)
    scope.t24_scope_init()
    log = [(n[len(L):], v) for k, n, v in rf.log if k == "W" and n.startswith(L)]
    start = log.index(("_RX_STAT_MATCH_CTL0_SCOPE_DLY", 0))
    block = log[start:start + 48]
    assert block[-1] == ("_RX_STAT_CAL_COMP_CLK_CTL_PRECHRGE_CNT", 1)
    assert dict(block)["_RX_STAT_STAT_CTL1_STAT_CLK_EN"] == 1
    assert len({n for n, _ in block}) == 48


# ---- duty-cycle calibration ----

@pytest.mark.parametrize("byp,df,cm,muxa_cm", [(1, 22, 21, 13), (0, 18, 17, 14)])
def test_duty_cycle_searches(capsys, byp, df, cm, muxa_cm):
    rf, scope, spies = recording_rig(capsys)
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS"] = byp
    codes = iter([240, 270, 241, 268])
    spies.dac_result = lambda call: next(codes) if call["lvl"] == 0.5 else 256
    scope.debug = 1
    scope.t24_scope_init()
    dcc = spies.of("dac")[:4]
    assert [(c["init"], c["bin"], c["lin"], c["lvl"], c["select"]) for c in dcc] == [
        (256, 7, 0, 0.5, df), (256, 7, 0, 0.5, cm), (240, 0, 16, 0.5, df), (270, 0, 16, 0.5, cm)]
    assert len({id(c["rec"]) for c in dcc}) == 1
    out = capsys.readouterr().out.splitlines()
    assert "DCC CALIBRATION: differential code = 241" in out
    assert out[out.index("DCC CALIBRATION: differential code = 241") + 1] == "DCC CALIBRATION: common-mode code  = 268"
    assert written(rf, "_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL")[:5] == [30, muxa_cm, 30, muxa_cm, 31]


# ---- cancels ----

def cancel_after(n_checks):
    state = {"n": 0}

    def cancel():
        state["n"] += 1
        return state["n"] > n_checks
    return cancel


@pytest.mark.parametrize("where,stored", [
    ("first-dac-search", {"pcs", "fsm_state", "iqc_parms"}),
    ("alignment", {"pcs", "fsm_state", "iqc_parms"}),
    ("iqc-search", {"pcs", "fsm_state", "iqc_parms"}),
    ("pattern-check", {"pcs", "fsm_state", "iqc_parms", "cal_phs_code"}),
    ("slicer-search", {"pcs", "fsm_state", "iqc_parms", "cal_phs_code"}),
])
def test_cancel_points(capsys, where, stored):
    rf, scope, spies = recording_rig(capsys, corr=1000)  # ratio 0.5: the alignment never stops by itself
    scope.params.align_threshold = 0.9
    ui = UI()
    scope.ui = ui
    dac_calls = {"n": 0}

    def dac(call):
        dac_calls["n"] += 1
        if where == "first-dac-search" or (where == "slicer-search" and call["lvl"] != 0.5):
            return None
        return 256
    spies.dac_result = dac
    if where == "alignment":
        ui._cancel = cancel_after(3)
    elif where == "iqc-search":
        spies.iqc_result = None
        rf.scripts[lane_names()["corr"]] = lambda: 1900
    elif where == "pattern-check":
        rf.scripts[lane_names()["corr"]] = lambda: 1900
        ui._cancel = cancel_after(1)  # the first check is the alignment's
    elif where == "slicer-search":
        rf.scripts[lane_names()["corr"]] = lambda: 1900
    assert scope.t24_scope_init() is None
    have = {a for a in ("pcs", "fsm_state", "iqc_parms", "cal_phs_code", "iqc_code", "cal_slc_evn_1x_code",
                        "pttrn_list", "slc_evn_addr") if hasattr(scope, a)}
    assert have == stored
    if where == "first-dac-search":
        assert dac_calls["n"] == 1
    if where == "iqc-search":  # after the cancelled search only the comparator path is switched off
        after = rf.log[rf.log.index(("S", "iqc", None)) + 1:]
        assert after == [("W", L + suffix, 0) for suffix in (
            "_ANA_RX_ANA_IQ_SENSE_SEL", "_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN", "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN",
            "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN_OVRD_EN", "_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL",
            "_ANA_RX_CAL_1_RX_ANA_CAL_MUXB_SEL")]
    # The exit is the way out after any cancel.
    rf.log.clear()
    scope.t24_exit_scope()
    assert rf.log[-1] == ("W", FSM, 0)


def test_cancel_already_set_runs_the_set_up_phases(capsys):
    rf, scope, spies = recording_rig(capsys)
    scope.ui = UI(True)
    real = tv.t24_Vistra.t24_scope_dac_search
    spies.calls.clear()
    scope.t24_scope_dac_search = lambda lane, rec: real(scope, lane, rec)
    assert scope.t24_scope_init() is None
    assert written(rf, "_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL") == [18, 17, 18]
    assert written(rf, "_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL") == [256, 256, 256]


# ---- alignment (the scenario table is run on the model in test_bringup_on_model) ----

def test_alignment_with_zero_samples_is_a_division_error(capsys):
    rf, scope, spies = recording_rig(capsys, samp=0)
    with pytest.raises(ZeroDivisionError):
        scope.t24_scope_init()


def test_failed_alignment_is_printed_even_without_debug(capsys):
    rf, scope, spies = recording_rig(capsys, corr=1800)  # exactly the threshold: never above
    scope.debug = 0
    scope.t24_scope_init()
    assert capsys.readouterr().out == "Pmix alignment failed\n"
    assert len([c for c in spies.of("walk") if c["incdec"] == 1 and c["steps"] == 40]) == 321


# ---- IQ-correction calibration ----

@pytest.mark.parametrize("rate,searched", [(0, True), (1, True), (2, False)])
def test_iqc_search_runs_at_low_rates(capsys, rate, searched):
    rf, scope, spies = recording_rig(capsys)
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RATE"] = rate
    spies.iqc_result = 79
    scope.t24_scope_init()
    calls = spies.of("iqc")
    assert bool(calls) == searched
    start = {0: 36, 1: 56, 2: 16}[rate]
    if searched:
        c = calls[0]
        assert (c["init"], c["val"], c["enb"], c["lvl"]) == (start, "_ANA_RX_ANA_IQC_BYP_OVRD_VAL",
                                                              "_ANA_RX_ANA_IQC_BYP_OVRD_EN", 0.5)
        assert c["rec"] is not scope.iqc_parms
    # Position 79 has phase index 0 in the 80-entry table.
    assert scope.phs_code == (0 if searched else int(scope.phs_code_space[scope.iqc_code]))
    assert type(scope.phs_code) is int
    writes = written(rf, "_ANA_RX_CAL_1_RX_ANA_CAL_MUXB_SEL")
    assert writes[-2:] == [31, 0]


# ---- pattern check ----

@pytest.mark.parametrize("even,odd,plist,nyq", [
    ({6, 4, 2, 0}, {6, 4, 2, 0}, [0, 2, 4, 6], False),
    ({6}, {2, 0}, [0, 2, 6], True),
    ({6, 4}, {0}, [0, 4, 6], True),
    ({4, 2}, {4, 2}, [2, 4], False),
    (set(), set(), [], False),
], ids=["all", "even-one", "odd-one", "no-repeats", "none"])
def test_pattern_check(capsys, even, odd, plist, nyq):
    def samp():
        pattern = rf.values.get(L + "_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0")
        mask = rf.values.get(L + "_RX_STAT_DATA_MSK_DATA_MSK_15_0")
        if mask == 0xAAAA:
            return 1 if pattern in even else 0
        if mask == 0x5555:
            return 1 if pattern in odd else 0
        return 2000
    rf, scope, spies = recording_rig(capsys, samp=samp)
    scope.debug = 1
    scope.t24_scope_init()
    assert list(scope.pttrn_list) == plist and scope.nyquist is nyq
    out = capsys.readouterr().out
    assert "PATTERN CHECK: even patterns = %d\nPATTERN CHECK: odd patterns  = %d\nPATTERN CHECK: all patterns  = %d\n" % (
        len(even), len(odd), len(plist)) in out


def test_nyquist_without_a_pattern_of_the_member_is_an_error(capsys):
    def samp():
        pattern = rf.values.get(L + "_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0")
        mask = rf.values.get(L + "_RX_STAT_DATA_MSK_DATA_MSK_15_0")
        if mask == 0xAAAA:
            return 0
        if mask == 0x5555:
            return 1 if pattern == 2 else 0
        return 2000
    rf, scope, spies = recording_rig(capsys, samp=samp)
    with pytest.raises(ValueError, match="no even pattern"):
        scope.t24_scope_init()
    assert not spies.of("dac")[4:] and not hasattr(scope, "iqc_code")


# ---- slicer thresholds: byp x nyquist ----

def slicer_rig(capsys, byp, even, odd, rate=0):
    def samp():
        pattern = rf.values.get(L + "_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0")
        mask = rf.values.get(L + "_RX_STAT_DATA_MSK_DATA_MSK_15_0")
        if rf.values.get(L + "_RX_STAT_STAT_CTL0_STAT_SRC_SEL") == 4 and rf.values.get(
                L + "_RX_STAT_STAT_CTL0_CORR_MODE_EN") == 0:
            return int(pattern in (even if mask == 0xAAAA else odd))
        return 2000
    rf, scope, spies = recording_rig(capsys, samp=samp)
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS"] = byp
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RATE"] = rate
    return rf, scope, spies


@pytest.mark.parametrize("byp,even,odd,searches,masks,walks", [
    (1, [6, 4, 2, 0], [6, 4, 2, 0], [(25, 6, .9375), (25, 4, .0625), (29, 6, .9375), (29, 4, .0625)], (2, 2), []),
    (0, [6, 4, 2, 0], [6, 4, 2, 0],
     [(33, 6, .9375), (33, 4, .0625), (33, 2, .9375), (33, 0, .0625),
      (34, 6, .9375), (34, 4, .0625), (34, 2, .9375), (34, 0, .0625)], (6, 6), []),
    (0, [4], [4, 2], [(33, 4, .9375), (33, 4, .0625), (34, 4, .9375), (34, 4, .0625)], (2, 6), [1, -1, 1, -1]),
    (0, [6, 2], [2], [(33, 6, .9375), (33, 6, .0625), (34, 6, .9375), (34, 2, .0625)], (2, 6), [-1, 1, -1, 1]),
    (1, [6], [2, 0], [(25, 6, .9375), (25, 6, .0625), (29, 6, .9375), (29, 2, .0625)], (2, 2), [-1, 1, -1, 1]),
], ids=["error-slicer", "bypass-all", "nyquist-even-4", "nyquist-odd-2", "error-slicer-nyquist"])
def test_slicer_member_matrix(capsys, byp, even, odd, searches, masks, walks):
    rf, scope, spies = slicer_rig(capsys, byp, even, odd)
    scope.t24_scope_init()
    slc = spies.calls[[i for i, c in enumerate(spies.calls) if c["kind"] == "iqc"][0] + 1:]
    got = [(c["select"], c["pattern"], c["lvl"]) for c in slc if c["kind"] == "dac"]
    assert got == searches
    assert [c["mask"] for c in slc if c["kind"] == "dac"][::len(got) // 2] == list(masks)
    assert [c["incdec"] for c in slc if c["kind"] == "walk"] == walks
    assert all(c["steps"] == 40 for c in slc if c["kind"] == "walk")
    assert scope.iqc_code == 37  # every walk moved back
    if len(got) == 4:
        assert scope.cal_slc_evn_0x_code == scope.cal_slc_evn_1x_code
        assert scope.cal_slc_odd_0x_code == scope.cal_slc_odd_1x_code


@pytest.mark.parametrize("top,bot,mapping,code,shown", [
    (301, 100, None, 200, (301, 100)),
    (300, 101, None, 200, (300, 101)),
    (0, 0, None, 0, (0, 0)),
    (300, 101, lambda c: c + 0.5, 201, (300, 102)),
], ids=["301-100", "300-101", "zeros", "plus-half"])
def test_midpoint_and_linearity_correction(capsys, top, bot, mapping, code, shown):
    rf, scope, spies = recording_rig(capsys)
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS"] = 1
    spies.dac_result = lambda call: {0.9375: top, 0.0625: bot}.get(call["lvl"], 256)
    if mapping:
        scope.params.lin_correction = 1
        scope.params.deb_map_table = mapping
        scope.params.dob_map_table = mapping
    scope.debug = 1
    scope.t24_scope_init()
    assert scope.cal_slc_evn_1x_code == scope.cal_slc_odd_1x_code == code
    out = capsys.readouterr().out
    assert "SLC CALIBRATION: even 1X/full code = %d, top = %d, bot = %d\n" % ((code,) + shown) in out


def test_linearity_correction_without_a_mapping_fails(capsys):
    rf, scope, spies = recording_rig(capsys)
    scope.params.lin_correction = 1
    with pytest.raises(TypeError):
        scope.t24_scope_init()
    assert not hasattr(scope, "cal_slc_evn_1x_code")


# ---- messages ----

def test_debug_messages(capsys):
    rf, scope, spies = recording_rig(capsys)
    rf.values[L + "_ASIC_RX_ASIC_IN_0_RATE"] = 1
    scope.debug = 1
    scope.t24_scope_init()
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["Rate code = 1", "Path -> Using Bypass Slicer"]
    assert "ALIGNMENT: iter = 0, corr = 0.950" in out
    assert out[out.index("ALIGNMENT: iter = 0, corr = 0.950") + 1] == ""
    assert out[out.index("IQC CALIBRATION: code = 37") + 1] == ""


# ---- the mended faults: the exit after a bring-up ----

def test_second_bring_up_keeps_the_lane_state_until_an_exit(capsys):
    rf, scope, spies = recording_rig(capsys)
    rf.values[FSM] = 0x0123
    scope.t24_scope_init()
    assert rf.values[FSM] == 16384
    scope.t24_scope_init()
    assert scope.fsm_state == 0x0123
    scope.t24_exit_scope()
    assert rf.values[FSM] == 0x0123
    rf.values[FSM] = 0x0456  # the lane's own state changed after the exit
    scope.t24_scope_init()
    assert scope.fsm_state == 0x0456


def test_exit_restores_the_lane_that_was_brought_up(capsys):
    rf, scope, spies = recording_rig(capsys, lane=2)
    scope.t24_scope_init()
    scope.params.lane = 3
    rf.log.clear()
    scope.t24_exit_scope()
    assert {n[:5] for k, n, v in rf.log} <= {"LANE2", "RAWLA"}
    assert rf.log[-1] == ("W", "RAWLANE2_FSM_FSM_OVRD_CTL", 0)


def test_bounded_wait_for_the_done_bit(capsys):
    rf, scope, spies = recording_rig(capsys)
    rf.scripts[lane_names()["done"]] = lambda: 0
    scope.demo = 0
    scope.stat_wait_timeout = 0.05
    with pytest.raises(TimeoutError, match="lane 0"):
        scope.t24_scope_init()


# ---- the bring-up's own measurement: the done-bit wait ----

def test_wait_reads_the_done_bit_after_each_cancel_check(capsys):
    rf, scope, spies = recording_rig(capsys)
    names = lane_names()
    done = [0, 0, 1]
    rf.scripts[names["done"]] = lambda: done.pop(0) if done else 1
    ui = UI(False)
    scope.ui, scope.demo = ui, 0
    scope.t24_scope_init()
    first = [k for k, n, v in rf.log if n in (names["start"], names["done"], names["corr"])][:5]
    assert first == ["W", "R", "R", "R", "R"]  # start, three done reads, then the counts
    # Two checks per alignment pass (top of pass, before each done read): 1 + 3,
    # then one per done read of the eight pattern counts and one per pattern.
    assert ui.reads == 1 + 3 + 8 + 8


def test_cancel_between_the_start_and_the_first_done_read(capsys):
    rf, scope, spies = recording_rig(capsys)
    names = lane_names()
    checks = {"n": 0}

    def cancel():
        checks["n"] += 1
        return checks["n"] == 2  # the check inside the first wait
    scope.ui, scope.demo = UI(cancel), 0
    assert scope.t24_scope_init() is None
    assert rf.log[-1] == ("W", names["start"], 1)
    assert names["done"] not in rf.names()


def test_without_ui_is_cancel_is_never_read(capsys):
    rf, scope, spies = recording_rig(capsys)
    ui = UI(True)
    scope.demo = 0
    rf.scripts[lane_names()["done"]] = lambda: 1
    scope.ui = None
    scope.t24_scope_init()
    assert ui.reads == 0 and scope.slc_odd_addr == 34
