"""Rigs for the bring-up tests: a recording register file with counts scripted
for the bring-up's own measurements, spies on the scope's searches, and the
PHY model with planted calibration values."""
import contextlib
import io

import t24_Vistra_0v3 as tv
from conftest import TraceFile, lane_names

PUBLIC_RESULTS = ["pcs", "fsm_state", "iqc_parms", "cal_phs_code", "cal_slc_odd_0x_code", "iqc_code", "phs_code",
                  "nyquist", "pttrn_list", "byp_rx", "rate_rx", "cal_slc_odd_1x_code", "cal_slc_evn_0x_code",
                  "cal_slc_evn_1x_code", "slc_evn_addr", "slc_odd_addr"]


def lane_prefix(lane=0):
    return "LANE%d" % lane


class Recording(tv.t24_Vistra):
    """A scope that notes the name of every attribute stored on it."""

    def __setattr__(self, name, value):
        self.__dict__.setdefault("stores", []).append(name)
        self.__dict__[name] = value


class Spies:
    """Stand-ins for the scope's searches: every call is recorded with the
    record's fields and the register state at the call; results come from
    `dac` (a function of the call) and `iqc`. The walk runs the real one."""

    def __init__(self, scope, rf, dac=None, iqc=37):
        self.scope, self.rf = scope, rf
        self.calls = []
        self.dac_result = dac or default_dac
        self.iqc_result = iqc
        real_walk = scope.t24_scope_walk_pmix

        def dac_search(lane, rec):
            call = dict(kind="dac", lane=lane, rec=rec, init=rec.init_dac_code, bin=rec.num_bin_steps,
                        lin=rec.num_lin_steps, lvl=rec.corr_lvl, select=self.value("_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL"),
                        pattern=self.value("_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0"),
                        mask=self.value("_RX_STAT_MATCH_CTL0_PTTRN_MSK_CR1A_4_0"))
            self.calls.append(call)
            self.rf.log.append(("S", "dac", rec.corr_lvl))
            return self.dac_result(call)

        def iqc_search(lane, table, rec):
            self.calls.append(dict(kind="iqc", lane=lane, rec=rec, init=rec.init_iqc_code, val=rec.reg_iqc_val,
                                   clk=rec.reg_iqc_clk, enb=rec.reg_iqc_enb, lvl=rec.corr_lvl))
            self.rf.log.append(("S", "iqc", None))
            r = self.iqc_result
            return r() if callable(r) else r

        def walk(lane, table, rec):
            self.calls.append(dict(kind="walk", init=rec.init_iqc_code, steps=rec.num_iqc_steps, incdec=rec.incdec))
            self.rf.log.append(("S", "walk", rec.incdec))
            return real_walk(lane, table, rec)

        scope.t24_scope_dac_search = dac_search
        scope.t24_scope_iqc_search = iqc_search
        scope.t24_scope_walk_pmix = walk

    def value(self, suffix):
        return self.rf.values.get(lane_prefix(self.scope.params.lane) + suffix)

    def of(self, kind):
        return [c for c in self.calls if c["kind"] == kind]


def default_dac(call):
    return {0.9375: 300, 0.0625: 100}.get(call["lvl"], 256)


def recording_rig(capsys, cls=tv.t24_Vistra, corr=1900, samp=2000, lane=0):
    """A scope on a recording register file whose measurements read `corr` and
    `samp` (callables or numbers), with spies on its searches."""
    rf = TraceFile()
    n = lane_names(lane)
    rf.scripts[n["corr"]] = corr if callable(corr) else (lambda: corr)
    rf.scripts[n["samp"]] = samp if callable(samp) else (lambda: samp)
    params = tv.t24_scope_parms()
    params.lane = lane
    scope = cls(rf, 0, params)
    capsys.readouterr()
    spies = Spies(scope, rf)
    return rf, scope, spies


def written(rf, suffix, lane=0):
    """Values written to one field, in order."""
    name = lane_prefix(lane) + suffix
    return [v for k, n, v in rf.log if k == "W" and n == name]


def model_rig(gates=True, lane=0, **model_args):
    import csrmap
    import phymodel

    model = phymodel.PhyModel(gates=gates, **model_args)
    board = model.board()
    regfile = csrmap.CsrMap()
    regfile.bind(board)
    params = tv.t24_scope_parms()
    params.lane = lane
    with contextlib.redirect_stdout(io.StringIO()):
        scope = tv.t24_Vistra(regfile, 0, params)
    return model, board, regfile, scope


def quiet(fn, *args):
    """Runs fn(*args) with standard output captured; returns (result, lines)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        r = fn(*args)
    return r, out.getvalue().splitlines()
