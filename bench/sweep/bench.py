"""Cost of one full default eye sweep (4 patterns, 27 columns) on the PHY model.

Road: t24_scope_run -> agr/asr, delayed_write/flush -> CsrMap -> Register ->
eyeboard.Board -> phymodel (counts at once: the zero-latency model).
Reference, measured in the same run: the same register-file calls, recorded
from one sweep and replayed by a bare Python loop.
"""
import os
import sys

from benchlib import best_of, report, scope_on_model

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "eyescope", "scan"))
from eye_scan import planted_model, stand_in_bring_up  # noqa: E402

RUNS = 3


def rig():
    model = planted_model()
    board, regfile, scope = scope_on_model(model)
    scope.debug = 0
    stand_in_bring_up(scope, regfile, model)
    return model, board, regfile, scope


class Recorder:
    """Stands for the register file during one sweep and records its calls."""

    def __init__(self, regfile):
        self.regfile, self.calls = regfile, []

    def asr(self, name, value):
        self.calls.append(("asr", name, value))
        return self.regfile.asr(name, value)

    def agr(self, name):
        self.calls.append(("agr", name, None))
        return self.regfile.agr(name)

    @property
    def delayed_write(self):
        return self.regfile.delayed_write

    @delayed_write.setter
    def delayed_write(self, on):
        self.calls.append(("delayed", None, on))
        self.regfile.delayed_write = on

    def flush(self):
        self.calls.append(("flush", None, None))
        self.regfile.flush()


def replay(regfile, calls):
    asr, agr, flush = regfile.asr, regfile.agr, regfile.flush
    for op, name, value in calls:
        if op == "asr":
            asr(name, value)
        elif op == "agr":
            agr(name)
        elif op == "flush":
            flush()
        else:
            regfile.delayed_write = value


def main():
    model, board, regfile, scope = rig()
    rec = Recorder(regfile)
    scope.agr, scope.asr, scope.regfile = rec.agr, rec.asr, rec
    results = scope.t24_scope_run()
    scope.agr, scope.asr, scope.regfile = regfile.agr, regfile.asr, regfile
    calls = rec.calls
    accesses = sum(1 for op, _, _ in calls if op in ("asr", "agr"))
    points = len(scope.pttrn_list) * len(results["x_axis"]) * (len(results["y_axis"]) + 1)

    before = board.access_count
    t_sweep = best_of(scope.t24_scope_run, RUNS)
    words = (board.access_count - before) // RUNS
    t_bare = best_of(lambda: replay(regfile, calls), RUNS)

    from Vistra_plotter import Vistra_plotter
    import matplotlib.pyplot as plt
    plotter = Vistra_plotter(None)
    scope.plotter = plotter
    t_plot = best_of(scope.t24_scope_run, 1)
    plt.close("all")

    us = 1e6
    print("eye sweep on the PHY model: %d patterns x %d columns x %d rows = %d points, %d register accesses by "
          "name, %d board word accesses" % (len(scope.pttrn_list), len(results["x_axis"]),
                                            len(results["y_axis"]) + 1, points, accesses, words))
    print("  sweep, no plotter:     %8.3f s  %6.2f us per access  %7.2f us per point" % (
        t_sweep, t_sweep / accesses * us, t_sweep / points * us))
    print("  sweep, Agg plotter:    %8.3f s  %6.2f us per access  %7.2f us per point  (%d live frames)" % (
        t_plot, t_plot / accesses * us, t_plot / points * us, len(scope.pttrn_list) * len(results["x_axis"])))
    print("  reference: bare replay of the same %d register-file calls: %8.3f s  %6.2f us per access" % (
        len(calls), t_bare, t_bare / accesses * us))
    report("eye sweep, no plotter", t_sweep, "bare replay of its register-file calls", t_bare, "s")
    report("eye sweep, Agg plotter", t_plot, "bare replay of its register-file calls", t_bare, "s")


if __name__ == "__main__":
    main()
