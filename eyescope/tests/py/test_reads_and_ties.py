"""When the methods read the object's agr/asr, demo and ui, the IQ-correction
search's tie rules and access counts, numbers of other types in records, and
register-file errors on the way."""
import numpy as np
import pytest

import t24_Vistra_0v3 as tv
from conftest import BYP, DATA, TraceFile, UI, iqc_record, lane_names

N = lane_names(0)


class SwappingFile(TraceFile):
    """Replaces the scope's agr and asr by another file's at its first access:
    a method that took them at its start keeps using this one."""

    def __init__(self, scope_holder, other):
        super().__init__()
        self.holder, self.other = scope_holder, other

    def _swap(self):
        s = self.holder[0]
        s.agr, s.asr = self.other.agr, self.other.asr

    def asr(self, name, value):
        self._swap()
        super().asr(name, value)

    def agr(self, name):
        self._swap()
        return super().agr(name)


def swapping_scope(capsys):
    holder, other = [], TraceFile()
    rf = SwappingFile(holder, other)
    s = tv.t24_Vistra(rf)
    holder.append(s)
    capsys.readouterr()
    rf.scripts[N["samp"]] = other.scripts[N["samp"]] = lambda: 2048
    return s, rf, other


def reset(s, rf):
    s.agr, s.asr = rf.agr, rf.asr


@pytest.mark.parametrize("method", ["dac", "iqc", "walk", "misalign", "rate", "exit"])
def test_agr_and_asr_are_taken_once_at_the_start(capsys, method):
    s, rf, other = swapping_scope(capsys)
    rec = iqc_record(5)
    rec.num_iqc_steps = 3
    s.pcs, s.fsm_state, s.iqc_parms = 1, 7, rec
    calls = {
        "dac": lambda: s.t24_scope_dac_search(0),
        "iqc": lambda: s.t24_scope_iqc_search(0, s.pmix_code_space, rec),
        "walk": lambda: s.t24_scope_walk_pmix(0, s.pmix_code_space, rec),
        "misalign": lambda: s.t24_meas_misalign(0),
        "rate": lambda: s.phy_rate(),
        "exit": lambda: s.t24_exit_scope(),
    }
    expected = {"dac": 124, "walk": 12, "misalign": 4, "rate": 3, "exit": 8}
    calls[method]()
    assert other.log == []
    if method in expected:
        assert len(rf.log) == expected[method]
    # the next call takes the object's current (replaced) methods
    reset(s, other)
    rf.log.clear()
    calls[method]()
    assert rf.log == [] and other.log


def test_demo_is_read_again_at_every_pass_of_the_wait(scope, rf):
    scope.demo = 0
    polls = []

    def done():
        polls.append(1)
        if len(polls) == 2:
            scope.demo = 1      # the next pass stops before its done-bit read
        return 0

    rf.scripts[N["done"]] = done
    rf.scripts[N["samp"]] = [2048]
    assert scope.t24_meas_misalign(0) == 0
    assert rf.names() == [N["start"], N["done"], N["done"], N["cnt1"], N["corr"], N["samp"]]


def test_ui_is_read_again_at_every_check(scope, rf):
    scope.demo = 0
    polls = []
    rf.scripts[N["done"]] = lambda: polls.append(1) or (0 if len(polls) < 3 else 1)
    first = UI(False)
    scope.ui = first
    rf.scripts[N["samp"]] = [2048]
    assert scope.t24_meas_misalign(0) == 0
    assert first.reads == 3       # one cancel check before each done-bit read

    def swap():
        scope.ui = UI(True)       # the next check sees the new object
        return 0

    scope.ui = first
    rf.scripts[N["done"]] = swap
    assert scope.t24_meas_misalign(0) is None
    assert scope.ui.reads == 1


def test_a_falsy_ui_is_never_asked_for_iscancel(scope, rf):
    class Falsy:
        reads = 0

        def __bool__(self):
            return False

        @property
        def IsCancel(self):
            Falsy.reads += 1
            return True

    scope.ui, scope.demo = Falsy(), 0
    rf.scripts[N["done"]] = [0, 1]
    rf.scripts[N["samp"]] = [2048]
    assert scope.t24_meas_misalign(0) == 0
    table = scope.pmix_code_space
    rf.scripts[N["done"]] = lambda: 1
    rf.scripts[N["samp"]] = lambda: 2048
    assert scope.t24_scope_iqc_search(0, table, iqc_record(4)) is not None
    assert scope.t24_scope_dac_search(0) is not None
    assert Falsy.reads == 0


def test_dac_search_cancelled_at_its_first_step_leaves_the_start_code(scope, rf):
    scope.ui = UI(True)
    assert scope.t24_scope_dac_search(0) is None
    assert rf.log == [("W", N["code"], 256), ("W", N["enable"], 1)]
    assert scope.ui.reads == 1


def test_debug_is_read_at_each_trace_point(scope, rf, capsys):
    rec = tv.scope_dac_search()
    rec.num_bin_steps, rec.num_lin_steps = 3, 0
    flips = iter([99, 0, 99])

    def samp():
        scope.debug = next(flips)
        return 2048

    rf.scripts[N["samp"]] = samp
    scope.debug = 0
    scope.t24_scope_dac_search(0, rec)
    out = capsys.readouterr().out.splitlines()
    # line 1 not printed (debug 0), step 1 printed (99), step 2 not (0), step 3 and lines 3, 4 printed (99)
    assert out == ["dac_code = 128,bin_Step = 64", "dac_code = 32,bin_Step = 16",
                   "best_corr_delta = 32767,best_dac_code = 32", "num_lin_Steps = 0"]


# ---- IQ-correction search: tie rules, accesses ----

def run_iqc(scope, rf, start, corr, table=None):
    table = scope.pmix_code_space if table is None else table
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = list(corr) + [2000] * (20 - len(corr))
    best = scope.t24_scope_iqc_search(0, table, iqc_record(start))
    measured = []
    last = None
    for k, n, v in rf.log:
        if n == "LANE0" + BYP[0] and k == "W":
            last = v
        if n == N["start"]:
            measured.append(last)
    return best, measured


@pytest.mark.parametrize("corr,best", [
    ([1024, 1024], 9),   # delta 0 at 10, then 0 at 9: the later zero wins
    ([1027, 1027], 10),  # +3.0 twice (10, then 11): the earlier index stays
    ([1021, 1027], 9),   # -3.0 at 10, +3.0 at 9: the other side of the target takes the later index
    ([1021, 1021], 10),  # -3.0 twice (10, then 9): the earlier index stays
    ([1024, 1100], 10),  # a zero is never beaten
])
def test_iqc_tie_rules(scope, rf, corr, best):
    got, measured = run_iqc(scope, rf, 10, corr)
    assert got == best
    table = scope.pmix_code_space
    assert int(table[best]) in measured       # the returned index was measured
    assert rf.log[-2] == ("W", "LANE0" + BYP[0], int(table[best]))
    assert rf.log[-1] == ("W", "LANE0" + BYP[1], 1)


def test_iqc_access_count_is_exact(scope, rf):
    # start 10: zero at 10 (best, down to 9), then all positive: up 19 times to 28
    got, _ = run_iqc(scope, rf, 10, [1024])
    assert got == 10
    walk_back = 28 - 10
    assert len(rf.log) == 2 + 20 * 5 + 2 * walk_back
    assert all(k == "W" for k, _, _ in rf.log[2 + 20 * 5:])
    assert [v for k, n, v in rf.log[2 + 20 * 5:] if n == "LANE0" + BYP[0]] == \
        [int(scope.pmix_code_space[i]) for i in range(27, 9, -1)]


def test_iqc_ends_on_its_best_index_without_walking_back(scope, rf):
    # 10 (+) -> 11 (-) -> 10 ... the passes alternate and end at 10; best is 10 (delta 1.0)
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = [1025, 1000] * 10
    assert scope.t24_scope_iqc_search(0, scope.pmix_code_space, iqc_record(10, DATA)) == 10
    assert len(rf.log) == 2 + 20 * 5


def test_iqc_zero_delta_moves_the_index_down(scope, rf, capsys):
    scope.debug = 99
    run_iqc(scope, rf, 0, [1024], table=np.array([2.0, 4.0, 6.0, 8.0]))
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "best_corr_delta = 0.0,best_iqc_code = 0,iqc_code = 3"


# ---- numbers of other types in records and counters ----

def test_numpy_float32_and_fraction_levels_work_like_floats(scope, rf):
    from fractions import Fraction
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = lambda: 1024
    for level in (np.float32(0.5), Fraction(1, 2), np.float64(0.5)):
        rec = tv.scope_dac_search()
        rec.corr_lvl = level
        rf.log.clear()
        assert scope.t24_scope_dac_search(0, rec) is not None
        assert len(rf.log) == 124


def test_numpy_counter_values(scope, rf):
    rf.scripts.update({N["cnt1"]: [np.uint16(1024)], N["corr"]: [np.int32(1024)], N["samp"]: [np.int64(2048)]})
    assert scope.t24_meas_misalign(0) == 2


# ---- errors of the register file on the way ----

def test_board_fault_in_a_search_propagates_and_leaves_the_lane(rig):
    import eyeboard
    model, board, regfile, scope = rig
    board.clear_trace()
    board.fail_on_access(7)
    with pytest.raises(eyeboard.BoardFault):
        scope.t24_scope_dac_search(0)
    writes = [a for a in board.trace if a[0] == "W"]
    assert writes                 # what was written before the fault stays written
    board.clear_faults()
    rec = iqc_record(3)
    rec.num_iqc_steps = 2
    board.fail_on_access(3)
    with pytest.raises(eyeboard.BoardFault):
        scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec)


def test_unbound_register_file_raises_before_the_first_read(capsys):
    import csrmap
    scope = tv.t24_Vistra(csrmap.CsrMap())
    capsys.readouterr()
    with pytest.raises(csrmap.BoardError):
        scope.phy_rate()
    assert capsys.readouterr().out == ""


def test_wait_bound_is_asked_only_while_a_window_stays_open(scope, rf):
    rf.scripts[N["samp"]] = lambda: 2048
    scope.stat_wait_timeout = "soon"
    assert scope.t24_meas_misalign(0) == 0          # demo 1: no wait, no bound needed
    scope.demo = 0
    rf.scripts[N["done"]] = [1]
    assert scope.t24_meas_misalign(0) == 0          # done at the first read
    rf.scripts[N["done"]] = [0, 1]
    with pytest.raises(TypeError, match="stat_wait_timeout"):
        scope.t24_meas_misalign(0)


def test_dac_search_cancel_in_the_binary_stage_leaves_the_last_code(scope, rf):
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = lambda: 0          # always below the target: 256, 128, 64, 32, ...
    checks = []
    scope.ui = UI(lambda: checks.append(1) or len(checks) == 4)
    assert scope.t24_scope_dac_search(0) is None
    assert rf.names().count(N["start"]) == 3
    assert rf.log[-2:] == [("W", N["code"], 32), ("W", N["enable"], 1)]


def test_iqc_search_cancel_in_the_passes_leaves_the_last_code(scope, rf):
    rf.scripts[N["samp"]] = lambda: 2048
    rf.scripts[N["corr"]] = lambda: 2000       # always above: the index climbs from 30
    checks = []
    scope.ui = UI(lambda: checks.append(1) or len(checks) == 6)
    table = scope.pmix_code_space
    assert scope.t24_scope_iqc_search(0, table, iqc_record(30)) is None
    assert rf.names().count(N["start"]) == 5
    assert rf.log[-2:] == [("W", "LANE0" + BYP[0], int(table[35])), ("W", "LANE0" + BYP[1], 1)]


def test_positions_that_are_no_integers_fail_in_the_table(scope, rf):
    rec = iqc_record(1.0)
    with pytest.raises(IndexError):
        scope.t24_scope_iqc_search(0, scope.pmix_code_space, rec)
    rec = iqc_record(1)
    rec.num_iqc_steps, rec.incdec = 1, 1.0
    with pytest.raises(IndexError):
        scope.t24_scope_walk_pmix(0, scope.pmix_code_space, rec)
    with pytest.raises(TypeError):          # a list's own complaint
        scope.t24_scope_walk_pmix(0, [2.0, 4.0, 6.0], rec)
    assert rf.log == []
