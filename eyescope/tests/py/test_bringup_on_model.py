"""t24_scope_init end to end on the PHY model with its gates on:
t24_Vistra -> agr/asr -> CsrMap -> Register -> eyeboard.Board -> phymodel."""
import math
from statistics import NormalDist

import pytest

from bringup_rig import model_rig, quiet

HIGH, LOW, EDGE = (1900, 2000), (1000, 2000), (1800, 2000)  # ratios 0.95, 0.5, exactly the threshold 0.9
DCC = {1: {22: 241, 21: 263}, 0: {18: 237, 17: 275}}
SLICERS = {1: (25, 29), 0: (33, 34)}
START = {0: 36, 1: 56, 2: 16}
LEVELS = {"even": dict(zero_1x=250, zero_0x=262, half_opening=40, sigma=4),
          "odd": dict(zero_1x=245, zero_0x=270, half_opening=37, sigma=5)}


def plant(model, byp=0, rate=0, iqc=40, lane=0):
    model.set_inputs(lane, rate=rate, dfe_bypass=byp)
    for select, code in DCC[byp].items():
        model.plant_dac_threshold(lane, select, code)
    model.plant_iqc_index(lane, iqc)
    even, odd = SLICERS[byp]
    model.plant_slicer(lane, even, **LEVELS["even"])
    model.plant_slicer(lane, odd, **LEVELS["odd"])
    # Alignment: the first correlation count is above the threshold (and, for
    # the second stage, the next one below it).
    model.script_counts(lane, [HIGH, LOW])


def oracle(zero_1x, half_opening, sigma, zero_0x=None):
    """The slicer code from the planted levels: the top search lands where
    15/16 of the high level's samples are above, the bottom one where 1/16 of
    the low level's are; the code is their floored midpoint."""
    zero = zero_1x
    k = NormalDist().inv_cdf(1 / 16) * sigma  # negative
    top, bot = zero + half_opening + k, zero - half_opening - k
    for x in (top, bot):
        assert abs(x - math.floor(x) - 0.5) > 0.1, "planted levels too close to a rounding tie"
    return math.floor(round(top) / 2 + round(bot) / 2)


@pytest.mark.parametrize("rate", [0, 1, 2])
@pytest.mark.parametrize("byp", [0, 1])
def test_bring_up_lands_on_the_planted_values(byp, rate):
    model, board, regfile, scope = model_rig()
    plant(model, byp, rate, iqc=START[rate] + 3)
    regfile.asr("RAWLANE0_FSM_FSM_OVRD_CTL", 0x0123)
    _, out = quiet(scope.t24_scope_init)
    assert out == []
    assert model.dac_codes(0)[min(DCC[byp])] == DCC[byp][min(DCC[byp])]
    assert {s: model.dac_codes(0)[s] for s in DCC[byp]} == DCC[byp]
    expect_iqc = START[rate] + 3 if rate <= 1 else START[rate]
    assert scope.iqc_code == expect_iqc and model.mixer_index(0) == expect_iqc
    assert scope.phs_code == int(scope.phs_code_space[expect_iqc])
    assert list(scope.pttrn_list) == [0, 2, 4, 6] and scope.nyquist is False
    even = oracle(**LEVELS["even"])
    odd = oracle(**LEVELS["odd"])
    assert (scope.cal_slc_evn_1x_code, scope.cal_slc_odd_1x_code) == (even, odd) == (250, 245)
    if byp:  # the error slicer's 1X/full code stands for all data
        assert (scope.cal_slc_evn_0x_code, scope.cal_slc_odd_0x_code) == (even, odd)
    else:
        zero_x = [oracle(**dict(LEVELS[s], zero_1x=LEVELS[s]["zero_0x"])) for s in ("even", "odd")]
        assert [scope.cal_slc_evn_0x_code, scope.cal_slc_odd_0x_code] == zero_x == [262, 270]
    assert (scope.byp_rx, scope.rate_rx, scope.fsm_state) == (byp, rate, 0x0123)

    quiet(scope.t24_exit_scope)
    enb = scope.iqc_parms.reg_iqc_enb
    for suffix in ("_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", "_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG_OVRD_EN",
                   "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN", "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN_OVRD_EN",
                   enb, "_ANA_RX_SCOPE_RX_ANA_SCOPE_EN", "_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN"):
        assert regfile.agr("LANE0" + suffix) == 0, suffix
    assert regfile.agr("RAWLANE0_FSM_FSM_OVRD_CTL") == 0x0123


def test_nyquist_data(capsys):
    model, board, regfile, scope = model_rig()
    plant(model, 0, 0, iqc=38)
    model.set_patterns(0, even={6}, odd={4})
    scope.t24_scope_init()
    assert list(scope.pttrn_list) == [4, 6] and scope.nyquist is True
    # Walked one unit interval away and back for one of each slicer's searches.
    assert scope.iqc_code == 38 and model.mixer_index(0) == 38
    assert scope.cal_slc_evn_1x_code == scope.cal_slc_evn_0x_code == 250
    assert scope.cal_slc_odd_1x_code == scope.cal_slc_odd_0x_code == 245


def test_statistics_defaults_in_the_words(capsys):
    model, board, regfile, scope = model_rig()
    plant(model)
    for reg in ("RX_STAT_STAT_CTL1", "RX_STAT_STAT_CTL3", "RX_STAT_MATCH_CTL1", "RX_STAT_STAT_CTL2"):
        regfile.asr("LANE0_" + reg, 0xFFFF)
    scope.t24_scope_init()
    word = lambda reg: regfile.agr("LANE0_" + reg)  # noqa: E731
    assert word("RX_STAT_STAT_CTL1") == 0x2408
    assert word("RX_STAT_STAT_CTL4") == 0x4321
    assert word("RX_STAT_CAL_COMP_CLK_CTL") == 0x0019
    assert word("RX_STAT_STAT_CTL3") == 0
    assert [word("RX_STAT_MATCH_CTL%d" % i) for i in range(1, 7)] == [0] * 6
    ctl2 = word("RX_STAT_STAT_CTL2")
    assert ctl2 & 0x7F == 0x58 and ctl2 & 0xF80 == 0xF80  # bits 7..11 keep what they held
    assert word("RX_STAT_MATCH_CTL0") >> 14 == 0


# Phase-mixer alignment, one row per scenario: the rate code, the scripted
# (correlation, sample) counts one per measurement, then the printed count and
# the walks forward and back.
def rows():
    yield "first-above", 0, [HIGH], 0, "0.950", 0, 0
    yield "equal-steps-on", 0, [EDGE, HIGH], 1, "0.950", 1, 0
    yield "rate1-stage1-only", 1, [LOW] * 3 + [HIGH], 3, "0.950", 3, 0
    yield "rate2-drop-at-9", 2, [LOW] * 5 + [HIGH] + [HIGH] * 4 + [LOW], 7, "0.950", 9, 2
    yield "rate2-drop-at-10", 2, [LOW] * 5 + [HIGH] + [HIGH] * 5 + [LOW], 7, "0.950", 10, 3
    yield "rate3-drop-at-once", 3, [LOW] * 2 + [HIGH, LOW], 2, "0.950", 2, 0
    yield "rate2-equal-in-stage2", 2, [HIGH, EDGE, LOW], 0, "0.950", 1, 1
    yield "rate2-never-drops", 2, [LOW] * 300 + [HIGH] * 22, 310, "0.950", 321, 10
    yield "never-above", 0, [LOW] * 321, 320, "0.500", 321, 0
    yield "never-above-rate2", 2, [LOW] * 322, 320, "0.500", 321, 0


@pytest.mark.parametrize("name,rate,pairs,iter_,corr,forward,back", list(rows()), ids=[r[0] for r in rows()])
def test_alignment_scenarios(name, rate, pairs, iter_, corr, forward, back):
    model2, board, regfile, scope = model_rig()
    plant_without_script(model2, rate)
    model2.script_counts(0, pairs)
    real = scope.t24_scope_walk_pmix
    walks = []

    def walk(lane, table, rec):
        walks.append(rec.incdec)
        return real(lane, table, rec)
    scope.t24_scope_walk_pmix = walk
    scope.debug = 1
    _, out = quiet(scope.t24_scope_init)
    assert model2.scripted_left(0) == 0
    assert "ALIGNMENT: iter = %d, corr = %s" % (iter_, corr) in out
    assert (walks.count(1), walks.count(-1)) == (forward, back)
    assert ("Pmix alignment failed" in out) == name.startswith("never-above")
    if rate >= 2:
        assert model2.rotation(0) == 40 * (forward - back)


def plant_without_script(model, rate):
    model.set_inputs(0, rate=rate, dfe_bypass=0)
    for select, code in DCC[0].items():
        model.plant_dac_threshold(0, select, code)
    model.plant_iqc_index(0, START.get(rate, 16))


def test_planted_bit_slip_is_found_by_walking():
    model, board, regfile, scope = model_rig()
    plant_without_script(model, 0)
    model.set_eye(0, centre=32.0)  # the start position's phase
    model.plant_alignment(0, depth=4, offset=1)  # aligned after three unit intervals
    model.plant_iqc_index(0, 76)
    _, out = quiet(scope.t24_scope_init)
    assert out == []
    assert model.rotation(0) == 3 * 40 and scope.iqc_code == (36 + 120) % 80


# ---- the gates: a garbled route does not land on the planted values ----

class DroppingDriver:
    """A board driver that leaves out the writes of one field (the bits of
    `mask` at `address` keep what they held)."""

    def __init__(self, board, address, mask=0xFFFF):
        self.board, self.address, self.mask = board, address, mask

    def writereg(self, address, data):
        if address == self.address:
            data = (data & ~self.mask) | (self.board.peek(address) & self.mask)
        self.board.writereg(address, data)

    def readreg(self, address):
        return self.board.readreg(address)


@pytest.mark.parametrize("register,mask", [("LANE0_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL", 0x003F),
                                           ("LANE0_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", 0x0001),
                                           ("LANE0_ANA_RX_ANA_IQC_BYP_OVRD_EN", 0x0100),
                                           ("LANE0_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN", 0x8000)],
                         ids=["mux-a", "dac-port-override", "mixer-override", "slicer-override"])
@pytest.mark.parametrize("gates", [True, False], ids=["gated", "ungated"])
def test_garbled_route(register, mask, gates):
    model, board, regfile, scope = model_rig(gates=gates)
    plant(model, 0, 0, iqc=40)
    regfile.bind(DroppingDriver(board, regfile.reg_dict[register].address, mask))
    quiet(scope.t24_scope_init)
    landed = ({s: model.dac_codes(0).get(s) for s in DCC[0]} == DCC[0] and scope.iqc_code == 40
              and scope.cal_slc_evn_1x_code == 250 and scope.cal_slc_odd_0x_code == 270)
    assert landed is not gates


def test_no_statistics_clock_counts_nothing():
    model, board, regfile, scope = model_rig()
    plant_without_script(model, 0)
    regfile.bind(DroppingDriver(board, regfile.reg_dict["LANE0_RX_STAT_STAT_CTL1"].address))
    with pytest.raises(ZeroDivisionError):  # the alignment's first count has no samples
        quiet(scope.t24_scope_init)


def test_seeded_random_counts():
    results = []
    for _ in range(2):
        model, board, regfile, scope = model_rig(random_counts=True, seed=7)
        plant(model, 0, 0, iqc=40)
        quiet(scope.t24_scope_init)
        results.append((scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code, scope.cal_slc_odd_1x_code,
                        scope.cal_slc_odd_0x_code, scope.iqc_code, dict(model.dac_codes(0))))
    assert results[0] == results[1]
    codes = results[0]
    for got, planted in zip(codes[:4], (250, 262, 245, 270)):
        assert abs(got - planted) <= 3
    assert abs(codes[4] - 40) <= 2
    for select, code in DCC[0].items():
        assert abs(codes[5][select] - code) <= 3


def test_waits_for_the_done_bit_on_the_model():
    model, board, regfile, scope = model_rig(done_after_polls=2)
    plant(model)
    scope.demo = 0
    quiet(scope.t24_scope_init)
    assert scope.cal_slc_evn_1x_code == 250
    model.done_after_polls = -1
    scope.stat_wait_timeout = 0.05
    with pytest.raises(TimeoutError, match="lane 0"):
        quiet(scope.t24_scope_init)


@pytest.mark.parametrize("even,odd,plist,nyq", [
    ({6, 4}, {2, 0}, [0, 2, 4, 6], False),
    ({4}, {4, 2}, [2, 4], True),
    ({6, 2}, {0}, [0, 2, 6], True),
    ({4, 0}, {6, 2}, [0, 2, 4, 6], False),
], ids=["halves", "even-one", "odd-one", "crossed"])
def test_planted_pattern_sets_are_found(even, odd, plist, nyq):
    model, board, regfile, scope = model_rig()
    plant(model)
    model.set_patterns(0, even=even, odd=odd)
    quiet(scope.t24_scope_init)
    assert list(scope.pttrn_list) == plist and scope.nyquist is nyq
    assert scope.iqc_code == 40  # every Nyquist walk came back


CAL_PATH = {"_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN": 0, "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN": 0,
            "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN_OVRD_EN": 0, "_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL": 0,
            "_ANA_RX_CAL_1_RX_ANA_CAL_MUXB_SEL": 0, "_ANA_RX_ANA_IQ_SENSE_SEL": 0}


@pytest.mark.parametrize("checks", [1, 3], ids=["first-check", "third-check"])
def test_cancel_inside_the_iqc_search_switches_the_comparator_off(checks):
    from conftest import UI
    model, board, regfile, scope = model_rig()
    plant(model, 0, 0, iqc=40)
    seen = {"n": 0, "mixer": None}

    def cancel():
        # Only the IQ-correction search checks with IQ sensing on.
        if regfile.agr("LANE0_ANA_RX_ANA_IQ_SENSE_EN") != 1:
            return False
        seen["n"] += 1
        if seen["n"] == 1:
            assert regfile.agr("LANE0_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL") == 31  # routed to the IQ measurement
        return seen["n"] >= checks
    scope.ui = UI(cancel)
    assert quiet(scope.t24_scope_init)[0] is None
    assert seen["n"] == checks
    assert not hasattr(scope, "cal_phs_code") and not hasattr(scope, "iqc_code")
    assert {s: regfile.agr("LANE0" + s) for s in CAL_PATH} == CAL_PATH
    # The exit after the cancel leaves the lane as a whole bring-up and exit do.
    quiet(scope.t24_exit_scope)
    assert {s: regfile.agr("LANE0" + s) for s in CAL_PATH} == CAL_PATH
    assert regfile.agr("LANE0_ANA_RX_SCOPE_RX_ANA_SCOPE_EN") == 0
