import numpy as np
import pytest

import t24_Vistra_0v3 as tv
from conftest import BYP, DATA, UI, iqc_record, lane_names

N = lane_names(0)


def falling_counts(rf, threshold, samp=2048):
    """Counters that fall with the DAC code: half correlate at `threshold`."""
    rf.scripts[N["samp"]] = lambda: samp
    rf.scripts[N["corr"]] = lambda: int(round(samp * min(1.0, max(0.0, 0.5 - 0.02 * (rf.values.get(N["code"], 256) - threshold)))))


# ---- statistics measurement ----

def test_demo_measurement_is_one_write_then_the_counters(scope, rf):
    falling_counts(rf, 256)
    rec = tv.scope_dac_search()
    rec.num_bin_steps, rec.num_lin_steps = 1, 0
    scope.t24_scope_dac_search(0, rec)
    names = rf.names()
    i = names.index(N["start"])
    assert names[i:i + 3] == [N["start"], N["corr"], N["samp"]]
    assert N["done"] not in names


def test_measurement_polls_the_done_bit(scope, rf):
    scope.demo = 0
    rf.scripts[N["done"]] = [0, 0, 1]
    rf.scripts[N["cnt1"]] = [0]
    rf.scripts[N["corr"]] = [0]
    rf.scripts[N["samp"]] = [2048]
    assert scope.t24_meas_misalign(0) == 0
    assert rf.names() == [N["start"], N["done"], N["done"], N["done"], N["cnt1"], N["corr"], N["samp"]]


def test_ui_none_never_reads_iscancel_and_demo_counts_true_and_float(scope, rf):
    for demo in (1.0, True):
        scope.demo = demo
        rf.log.clear()
        rf.scripts[N["samp"]] = [2048]
        scope.t24_meas_misalign(0)
        assert N["done"] not in rf.names()


def test_wait_is_bounded_and_names_the_lane(scope, rf):
    scope.demo = 0
    scope.stat_wait_timeout = 0.05
    with pytest.raises(TimeoutError, match="lane 2"):
        scope.t24_meas_misalign(2)
    assert tv.t24_Vistra.stat_wait_timeout > 1


def test_cancel_during_the_wait(scope, rf):
    scope.demo = 0
    polls = []
    rf.scripts[N["done"]] = lambda: polls.append(1) or 0
    scope.ui = UI(lambda: len(polls) >= 2)
    assert scope.t24_meas_misalign(0) is None
    assert len(polls) == 2
    scope.ui = UI(True)
    rf.log.clear()
    assert scope.t24_meas_misalign(0) is None
    assert rf.names() == [N["start"]]


def test_iscancel_method_counts_as_true(scope, rf):
    class MethodUI:
        def IsCancel(self):
            return False
    scope.ui = MethodUI()
    assert scope.t24_scope_dac_search(0) is None


# ---- DAC-code search ----

def test_dac_search_defaults_make_124_accesses(scope, rf):
    falling_counts(rf, 300)
    assert scope.t24_scope_dac_search(0) == 300
    assert len(rf.log) == 124
    assert rf.log[-2] == ("W", N["code"], 300) and rf.log[-1] == ("W", N["enable"], 1)


def test_dac_search_seven_binary_steps_no_linear(scope, rf):
    falling_counts(rf, 100)
    rec = tv.scope_dac_search()
    rec.num_bin_steps, rec.num_lin_steps = 7, 0
    code = scope.t24_scope_dac_search(lane=0, search_parms=rec)
    assert len(rf.log) == 2 + 7 * 5 + 2
    assert code % 2 == 0
    assert rf.log[-4][2] == rf.log[-2][2] == code


def test_dac_search_derives_its_first_step_and_keeps_the_record(scope, rf, capsys):
    falling_counts(rf, 256)
    rec = tv.scope_dac_search()
    rec.init_bin_step = 4
    before = dict(vars(rec))
    scope.debug = 99
    scope.t24_scope_dac_search(0, rec)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "init_dac_code = 256,init_bin_Step = 128,num_Bin_Steps = 8"
    assert lines[1].endswith(",bin_Step = 64")
    assert lines[9].startswith("best_corr_delta = 32767,best_dac_code = ")
    assert lines[10] == "num_lin_Steps = 16"
    assert len(lines) == 1 + 8 + 2 + 16
    assert all(l.startswith("dac_code = ") and ",best_dac_code = " in l for l in lines[11:])
    assert vars(rec) == before


def test_dac_search_prints_nothing_below_99(scope, rf, capsys):
    falling_counts(rf, 256)
    scope.debug = 98
    scope.t24_scope_dac_search(0)
    assert capsys.readouterr().out == ""


def test_dac_search_tie_rules_and_zero_delta(scope, rf):
    rec = tv.scope_dac_search()
    rec.num_bin_steps, rec.num_lin_steps, rec.init_dac_code = 0, 2, 100
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = [1021, 1027]   # deltas -3.0 then +3.0: the second code wins
    assert scope.t24_scope_dac_search(0, rec) == 99
    rf.log.clear()
    rf.scripts[N["corr"]] = [1027, 1027]   # +3.0 twice: the first code stays
    assert scope.t24_scope_dac_search(0, rec) == 100
    rf.scripts[N["corr"]] = [1024, 1024]   # zero moves down, the later zero wins
    assert scope.t24_scope_dac_search(0, rec) == 99


def test_dac_search_clamps_only_in_the_linear_stage(scope, rf):
    rec = tv.scope_dac_search()
    rec.num_bin_steps, rec.num_lin_steps, rec.init_dac_code = 0, 2, 511
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = lambda: 2000
    scope.t24_scope_dac_search(0, rec)
    assert [v for k, n, v in rf.log if n == N["code"]] == [511, 511, 511, 511]
    rf.log.clear()
    rec.init_dac_code, rec.num_lin_steps = 700, 1
    rf.scripts[N["corr"]] = lambda: 0
    scope.t24_scope_dac_search(0, rec)
    assert [v for k, n, v in rf.log if n == N["code"]] == [700, 699, 700]


def test_dac_search_cancel_at_a_step(scope, rf):
    falling_counts(rf, 256)
    checks = []
    scope.ui = UI(lambda: checks.append(1) or len(checks) > 10)
    assert scope.t24_scope_dac_search(0) is None
    assert rf.log[-1][1] == N["enable"]


def test_dac_search_bad_records(scope, rf):
    rec = tv.scope_dac_search()
    del rec.corr_lvl
    with pytest.raises(AttributeError):
        scope.t24_scope_dac_search(0, rec)
    rec = tv.scope_dac_search()
    rec.init_dac_code = "256"
    with pytest.raises(TypeError):
        scope.t24_scope_dac_search(0, rec)
    rec = tv.scope_dac_search()
    rec.num_bin_steps = 2.0
    with pytest.raises(TypeError):
        scope.t24_scope_dac_search(0, rec)
    assert len(rf.log) == 2
    assert rf.log == [("W", N["code"], 256), ("W", N["enable"], 1)]


# ---- IQ-correction search ----

def iqc_counts(rf, table, planted, name):
    rf.scripts[N["samp"]] = lambda: 2048
    def corr():
        idx = int(np.where(table == rf.values[name])[0][0])
        return int(round(2048 * (0.5 + 0.5 * np.sin(2 * np.pi * (planted - idx) / 80))))
    rf.scripts[N["corr"]] = corr


def test_iqc_search_accesses_in_table_order(scope, rf):
    table = scope.pmix_code_space
    iqc_counts(rf, table, 40, "LANE0" + BYP[0])
    rec = iqc_record(30)
    assert scope.t24_scope_iqc_search(0, table, rec) == 40
    head = rf.log[:7]
    assert head == [("W", "LANE0" + BYP[0], int(table[30])), ("W", "LANE0" + BYP[1], 1), ("W", N["start"], 1),
                    ("R", N["corr"], head[3][2]), ("R", N["samp"], 2048), ("W", "LANE0" + BYP[0], int(table[31])),
                    ("W", "LANE0" + BYP[1], 1)]
    walk_back = len(rf.log) - (2 + 20 * 5)
    assert walk_back % 2 == 0
    assert rf.log[-2] == ("W", "LANE0" + BYP[0], int(table[40]))
    assert all(type(v) is int for _, _, v in rf.log)


def test_iqc_search_ignores_steps_and_incdec(scope, rf):
    table = scope.pmix_code_space
    for steps in (0, 5, 100):
        rf.log.clear()
        iqc_counts(rf, table, 10, "LANE0" + DATA[0])
        rec = iqc_record(10, DATA)
        rec.num_iqc_steps, rec.incdec = steps, -7
        assert scope.t24_scope_iqc_search(0, table, rec) == 10
        assert sum(1 for k, n, v in rf.log if n == N["start"]) == 20


def test_iqc_search_wraps_and_walks_back_the_long_way(scope, rf, capsys):
    table = np.array([10.0, 20.0, 30.0, 40.0])
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = [2000] + [0] * 19   # up from 3 wraps to 0, then down to 3, 2...
    scope.debug = 99
    best = scope.t24_scope_iqc_search(0, table, iqc_record(3))
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "best_corr_delta = 65535,best_iqc_code = 3"
    assert lines[1] == "best_corr_delta = 976.0,best_iqc_code = 3,iqc_code = 0"
    assert len(lines) == 21
    assert best == 3


def test_iqc_search_walks_back_the_long_way(scope, rf):
    table = scope.pmix_code_space
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = [1124] * 17 + [1025, 1124, 1124]   # best (delta 1.0) at 78, then past the end to 1
    assert scope.t24_scope_iqc_search(0, table, iqc_record(61)) == 78
    back = [v for k, n, v in rf.log[2 + 20 * 5:] if n == "LANE0" + BYP[0]]
    assert back == [int(table[i]) for i in range(2, 79)]


def test_iqc_search_one_entry_table(scope, rf):
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = lambda: 2000
    assert scope.t24_scope_iqc_search(0, np.array([6.0]), iqc_record(0)) == 0
    assert {v for k, n, v in rf.log if n == "LANE0" + BYP[0]} == {6}


def test_iqc_search_failures(scope, rf):
    with pytest.raises(TypeError):
        scope.t24_scope_iqc_search(0, scope.pmix_code_space)
    rec = tv.scope_iqc_search()
    rec.init_iqc_code = 0
    with pytest.raises(AttributeError):                 # no reg_iqc_enb
        scope.t24_scope_iqc_search(0, scope.pmix_code_space, rec)
    with pytest.raises(IndexError):
        scope.t24_scope_iqc_search(0, np.array([]), iqc_record(0))
    assert rf.log == []


def test_iqc_search_cancel_in_passes_and_walk_back(scope, rf):
    table = scope.pmix_code_space
    iqc_counts(rf, table, 60, "LANE0" + BYP[0])
    checks = []
    scope.ui = UI(lambda: checks.append(1) or len(checks) == 21)  # first walk-back step
    assert scope.t24_scope_iqc_search(0, table, iqc_record(30)) is None
    assert sum(1 for k, n, v in rf.log if n == N["start"]) == 20


# ---- phase-mixer walk ----

@pytest.mark.parametrize("init,incdec,steps,end,positions", [
    (78, 1, 3, 1, [79, 0, 1]),
    (0, -1, 1, 79, [79]),
    (5, 1, 0, 5, []),
    (5, 1, -80, 5, []),
])
def test_walk_wrap_table(scope, rf, init, incdec, steps, end, positions):
    rec = iqc_record(init)
    rec.num_iqc_steps, rec.incdec = steps, incdec
    assert scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec) == end
    writes = [v for k, n, v in rf.log if k == "W" and n == "LANE0" + BYP[0]]
    assert writes == [int(scope.pmix_code_space[p]) for p in positions]
    assert len(rf.log) == 4 * len(positions)


def test_walk_step_order_negative_count_and_trace(scope, rf, capsys):
    rec = tv.scope_walk()
    rec.reg_iqc_val, rec.reg_iqc_clk, rec.reg_iqc_enb = DATA
    rec.init_iqc_code, rec.num_iqc_steps = 0, -5
    scope.debug = 99
    assert scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec) == 75
    assert len(rf.log) == 75 * 4
    assert [(k, n) for k, n, _ in rf.log[:4]] == [("W", "LANE0" + DATA[0]), ("W", "LANE0" + DATA[2]),
                                                 ("W", "LANE0" + DATA[1]), ("R", "LANE0" + DATA[0])]
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 75 and lines[0] == "npmixvalue = %d" % int(scope.pmix_code_space[1])


def test_walk_returns_the_start_object_unchanged(scope, rf):
    rec = iqc_record(np.int64(7))
    r = scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec)
    assert type(r) is np.int64


def test_walk_failures(scope, rf):
    with pytest.raises(UnboundLocalError, match=r"^local variable 'num_iqc_steps' referenced before assignment$"):
        scope.t24_scope_walk_pmix(0, scope.pmix_code_space)
    with pytest.raises(AttributeError):
        scope.t24_scope_walk_pmix(0, scope.pmix_code_space, tv.scope_walk())
    rec = iqc_record(0)
    rec.num_iqc_steps = 2.0
    with pytest.raises(TypeError):
        scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec)
    rec.num_iqc_steps = 1
    with pytest.raises(ZeroDivisionError):
        scope.t24_scope_walk_pmix(0, np.array([]), rec)
    assert rf.log == []
    rec = tv.scope_walk()
    rec.init_iqc_code, rec.num_iqc_steps = 0, 1
    with pytest.raises(TypeError):
        scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec)


# ---- misalignment, rate, exit ----

@pytest.mark.parametrize("c1,c3,samp,flag", [
    (1024, 1024, 2048, 2), (512, 1024, 2048, 0), (1024, 1800, 2048, 1), (100, 2000, 2048, 1), (0, 0, 2048, 0)])
def test_misalignment_table(scope, rf, c1, c3, samp, flag):
    rf.scripts.update({N["cnt1"]: [c1], N["corr"]: [c3], N["samp"]: [samp]})
    assert scope.t24_meas_misalign(0) == flag
    assert len(rf.log) == 4


def test_misalignment_zero_samples(scope, rf):
    with pytest.raises(ZeroDivisionError):
        scope.t24_meas_misalign("0")
    assert rf.names() == [N["start"], N["cnt1"], N["corr"], N["samp"]]


def exit_scope(scope, pcs, path, fsm=None):
    scope.pcs = pcs
    if fsm is not None:
        scope.fsm_state = fsm
    scope.iqc_parms = iqc_record(0, path)
    scope.t24_exit_scope()


@pytest.mark.parametrize("path", [BYP, DATA])
def test_exit_with_pcs_1(scope, rf, path):
    exit_scope(scope, 1, path, 0x0123)
    assert rf.log == [("W", "LANE0_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", 0),
                      ("W", "LANE0_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG_OVRD_EN", 0),
                      ("W", "LANE0_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN", 0),
                      ("W", "LANE0_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN_OVRD_EN", 0),
                      ("W", "LANE0" + path[2], 0),
                      ("W", "LANE0_ANA_RX_SCOPE_RX_ANA_SCOPE_EN", 0),
                      ("W", "LANE0_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN", 0),
                      ("W", "RAWLANE0_FSM_FSM_OVRD_CTL", 0x0123)]


@pytest.mark.parametrize("path", [BYP, DATA])
def test_exit_with_pcs_0_needs_no_saved_fsm_state(scope, rf, path):
    assert not hasattr(scope, "fsm_state")
    exit_scope(scope, 0, path)
    assert len(rf.log) == 7
    assert not any("RAWLANE" in n for n in rf.names())
    assert rf.log[4] == ("W", "LANE0" + path[2], 0)


def test_exit_uses_the_construction_lane_and_fails_as_documented(capsys):
    from conftest import TraceFile
    rf = TraceFile()
    p = tv.t24_scope_parms()
    p.lane = 1
    s = tv.t24_Vistra(rf, scope_params=p)
    p.lane = 2
    exit_scope(s, 0, BYP)
    assert all(n.startswith("LANE1") for n in rf.names())
    rf.log.clear()
    with pytest.raises(AttributeError):
        tv.t24_Vistra(rf).t24_exit_scope()
    s.pcs = 1
    s.__dict__.pop("fsm_state", None)
    with pytest.raises(AttributeError):
        s.t24_exit_scope()
    assert rf.log == []
    s.fsm_state = 5
    del s.iqc_parms
    with pytest.raises(AttributeError):
        s.t24_exit_scope()
    assert len(rf.log) == 4


@pytest.mark.parametrize("en,ovrd,asic,adapt,gen", [
    (1, 2, 7, 0, 2), (0, 5, 0, 1, 4), (0, 0, 1, 3, 3), (0, 0, 3, 0, 1), (0, 0, 0, 3, 6), (0, 0, 7, 0, -3)])
def test_rate_table(scope, rf, capsys, en, ovrd, asic, adapt, gen):
    rf.scripts.update({"LANE0.ASIC_RX_OVRD_IN_1.RATE_OVRD_EN": [en], "LANE0.ASIC_RX_OVRD_IN_1.RATE": [ovrd],
                       "LANE0.ASIC_RX_ASIC_IN_0.RATE": [asic], "RAWLANE0.PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL": [adapt]})
    assert scope.phy_rate() == gen
    rate = ovrd if en else asic
    assert capsys.readouterr().out == "PHY: rxX_rate= %d rxX_adapt_sel= %d\nPCIe GEN%d\n" % (rate, adapt, gen)
    assert rf.names()[1] == ("LANE0.ASIC_RX_OVRD_IN_1.RATE" if en else "LANE0.ASIC_RX_ASIC_IN_0.RATE")
    assert len(rf.log) == 3


def test_rate_follows_the_record_lane(scope, rf, capsys):
    scope.params.lane = 2
    scope.phy_rate()
    assert all(n.startswith(("LANE2.", "RAWLANE2.")) for n in rf.names())


# ---- cancel at each documented check, and where none is made ----

def test_dac_search_cancel_in_the_linear_stage(scope, rf):
    falling_counts(rf, 256)
    checks = []
    scope.ui = UI(lambda: checks.append(1) or len(checks) == 8 + 3)   # third linear step
    assert scope.t24_scope_dac_search(0) is None
    assert sum(1 for k, n, v in rf.log if n == N["start"]) == 8 + 2


def test_dac_search_cancel_in_the_wait(scope, rf):
    falling_counts(rf, 256)
    scope.demo = 0
    rf.scripts[N["done"]] = lambda: 0
    scope.ui = UI(lambda: scope.ui.reads > 3)   # step check, two polls, then cancel
    assert scope.t24_scope_dac_search(0) is None
    assert rf.names().count(N["done"]) == 2
    assert rf.names()[-1] == N["done"]


def test_iqc_search_cancel_in_the_wait(scope, rf):
    scope.demo = 0
    rf.scripts[N["done"]] = [0, 2] + [0] * 100   # a truthy done value ends the first wait
    scope.ui = UI(lambda: scope.ui.reads > 5)
    assert scope.t24_scope_iqc_search(0, scope.pmix_code_space, iqc_record(0)) is None
    assert sum(1 for k, n, v in rf.log if n == N["start"]) == 2


def test_walk_rate_and_exit_never_check_cancel(scope, rf, capsys):
    scope.ui = UI(True)
    rec = iqc_record(0)
    rec.num_iqc_steps = 2
    assert scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec) == 2
    scope.phy_rate()
    exit_scope(scope, 0, BYP)
    assert scope.ui.reads == 0


def test_rate_needs_agr_only(rf, capsys):
    s = tv.t24_Vistra.__new__(tv.t24_Vistra)
    s.agr, s.params = rf.agr, tv.t24_scope_parms()
    assert s.phy_rate() == 3
    del s.params.lane
    with pytest.raises(AttributeError):
        s.phy_rate()


def test_wait_bound_setting(scope, rf):
    scope.demo = 0
    rf.scripts[N["done"]] = [0, 0, 1]
    rf.scripts[N["samp"]] = lambda: 2048
    scope.stat_wait_timeout = None          # no bound
    scope.t24_meas_misalign(0)
    scope.stat_wait_timeout = "soon"
    with pytest.raises(TypeError, match="stat_wait_timeout"):
        scope.t24_meas_misalign(0)
