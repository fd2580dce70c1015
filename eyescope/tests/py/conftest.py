import pytest

import t24_Vistra_0v3 as tv


class TraceFile:
    """A register file that records every access by name and answers reads
    from scripts (callables or lists of values) or the last value written."""

    def __init__(self):
        self.log = []
        self.values = {}
        self.scripts = {}

    def asr(self, name, value):
        self.log.append(("W", name, value))
        self.values[name] = value

    def agr(self, name):
        script = self.scripts.get(name)
        if callable(script):
            v = script()
        elif isinstance(script, list) and script:
            v = script.pop(0)
        else:
            v = self.values.get(name, 0)
        self.log.append(("R", name, v))
        return v

    def names(self):
        return [n for _, n, _ in self.log]


class UI:
    def __init__(self, cancel=False):
        self._cancel = cancel
        self.reads = 0

    @property
    def IsCancel(self):
        self.reads += 1
        return self._cancel() if callable(self._cancel) else self._cancel


@pytest.fixture
def rf():
    return TraceFile()


@pytest.fixture
def scope(rf, capsys):
    s = tv.t24_Vistra(rf)
    capsys.readouterr()
    return s


def lane_names(lane=0):
    L = "LANE%s" % lane
    return {
        "start": L + "_RX_STAT_LD_VAL_1_SC1_START",
        "done": L + "_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE",
        "corr": L + "_RX_STAT_STAT_CNT_3_STAT_CNT_3",
        "samp": L + "_RX_STAT_SMPL_CNT1_SMPL_CNT1_14_0",
        "cnt1": L + "_RX_STAT_STAT_CNT_1_STAT_CNT_1",
        "code": L + "_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL",
        "enable": L + "_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN",
    }


BYP = ("_ANA_RX_ANA_IQC_BYP_OVRD_VAL", "_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL", "_ANA_RX_ANA_IQC_BYP_OVRD_EN")
DATA = ("_ANA_RX_ANA_IQC_DATA_OVRD_VAL", "_ANA_RX_ANA_IQC_DATA_ADJUST_CLK_VAL", "_ANA_RX_ANA_IQC_DATA_OVRD_EN")


def iqc_record(init, path=BYP, cls=None):
    r = (cls or tv.scope_iqc_search)()
    r.reg_iqc_val, r.reg_iqc_clk, r.reg_iqc_enb = path
    r.init_iqc_code = init
    return r


# ---- the real register file on the PHY model ----

@pytest.fixture
def rig(capsys):
    import csrmap
    import phymodel

    model = phymodel.PhyModel()
    board = model.board()
    regfile = csrmap.CsrMap()
    regfile.bind(board)
    scope = tv.t24_Vistra(regfile)
    capsys.readouterr()
    return model, board, regfile, scope


def comparator_setup(regfile, lane=0, select=None, iq=False):
    """What bring-up writes before its calibration searches: comparator on, a
    2048-sample window, the DAC select (or IQ sensing)."""
    L = "LANE%d" % lane
    regfile.asr(L + "_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN", 1)
    regfile.asr(L + "_RX_STAT_LD_VAL_1_SC1_LD_VAL", 2047)
    regfile.asr(L + "_RX_STAT_STAT_CTL0_STAT_SRC_SEL", 0)
    regfile.asr(L + "_RX_STAT_STAT_CTL0_CORR_MODE_EN", 0)
    regfile.asr(L + "_ANA_RX_ANA_IQ_SENSE_EN", 1 if iq else 0)
    if select is not None:
        regfile.asr(L + "_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", 1)
        regfile.asr(L + "_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", select)


# ---- the sweep: bring-up's results set on the object ----

class SweepFile(TraceFile):
    """A recording register file with delayed writes: queued writes are logged
    as "Q", flushes as ("F",), and every change of delayed_write as ("D", value)."""

    def __init__(self):
        super().__init__()
        self._delayed = False
        self.flush_error = None

    @property
    def delayed_write(self):
        return self._delayed

    @delayed_write.setter
    def delayed_write(self, value):
        self.log.append(("D", "delayed_write", value))
        self._delayed = value

    def asr(self, name, value):
        if self._delayed:
            self.log.append(("Q", name, value))
            self.values[name] = value
        else:
            super().asr(name, value)

    def flush(self):
        self.log.append(("F", "flush", None))
        if self.flush_error:
            raise self.flush_error

    def accesses(self):
        return sum(1 for kind, _, _ in self.log if kind in "WRQ")


def set_bring_up(scope, iqc_code=36, phs_code=32, patterns=(0, 2, 4, 6), byp_rx=0, rate_rx=0,
                 codes=(300, 200, 310, 190), path=BYP):
    """Bring-up's results on the object: codes are (even 1X, even 0X, odd 1X, odd 0X)."""
    import numpy as np

    scope.iqc_code, scope.phs_code = iqc_code, phs_code
    scope.pttrn_list = np.array(patterns, dtype=np.int64)
    scope.byp_rx, scope.rate_rx = byp_rx, rate_rx
    (scope.cal_slc_evn_1x_code, scope.cal_slc_evn_0x_code,
     scope.cal_slc_odd_1x_code, scope.cal_slc_odd_0x_code) = codes
    scope.iqc_parms = iqc_record(0, path)
    scope.slc_evn_addr, scope.slc_odd_addr = (25, 29) if byp_rx else (33, 34)
    return scope


@pytest.fixture
def sweep_rf():
    return SweepFile()


@pytest.fixture
def sweep_scope(sweep_rf, capsys):
    s = tv.t24_Vistra(sweep_rf)
    capsys.readouterr()
    return set_bring_up(s)
