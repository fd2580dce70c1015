"""What every Python benchmark shares: a best-of-N wall-clock timer and one
result line, the figure beside a reference measured in the same run:

  result <name>: <figure> <unit> | <reference name>: <reference> <unit> | ratio <r>[ (target >= t) met|NOT met]

include/bench/bench.hpp prints the same line for the C++ benchmarks."""
import resource
import subprocess
import time


def best_of(fn, rounds, inner=1, before=None):
    """Shortest time in seconds of one call of fn, over `rounds` rounds of
    `inner` calls each (background load counts least); `before`, if given, runs
    untimed ahead of each round."""
    best = float("inf")
    for _ in range(rounds):
        if before is not None:
            before()
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        best = min(best, (time.perf_counter() - t0) / inner)
    return best


def run_measured(cmds):
    """Starts every command at once and waits for all (each must end 0);
    (wall s, user plus system CPU s, minor page faults) of them together."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in cmds]
    for p in procs:
        if p.wait() != 0:
            raise SystemExit("failed (%d): %s" % (p.returncode, " ".join(p.args)))
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_minflt - before.ru_minflt


def report(name, figure, reference_name, reference, unit, at_least=None, at_most=None):
    """Prints the result line; returns the ratio figure / reference."""
    ratio = figure / reference
    verdict = ""
    if at_least is not None:
        verdict = " (target >= %g) %s" % (at_least, "met" if ratio >= at_least else "NOT met")
    elif at_most is not None:
        verdict = " (target <= %g) %s" % (at_most, "met" if ratio <= at_most else "NOT met")
    print("result %s: %.3f %s | %s: %.3f %s | ratio %.3f%s" % (name, figure, unit, reference_name, reference, unit,
                                                             ratio, verdict), flush=True)
    return ratio


class Counting:
    """Stands for the register file behind an eye-scope object's agr/asr and
    counts the accesses by name."""

    def __init__(self, regfile):
        self.regfile, self.n = regfile, 0

    def asr(self, name, value):
        self.n += 1
        return self.regfile.asr(name, value)

    def agr(self, name):
        self.n += 1
        return self.regfile.agr(name)


def count_accesses(scope, regfile, run):
    """Calls run() once with the scope's agr/asr counted, then gives the scope
    the register file's own back; returns (run's result, accesses by name)."""
    counter = Counting(regfile)
    scope.agr, scope.asr = counter.agr, counter.asr
    try:
        result = run()
    finally:
        scope.agr, scope.asr = regfile.agr, regfile.asr
    return result, counter.n


def scope_on_model(model, *scope_args):
    """The eye-scope benchmarks' register road on a PHY model: the model's
    board (tracing off), a CsrMap bound to it and a t24_Vistra on that map,
    built with `scope_args` after the map and its console output swallowed.
    Returns (board, regfile, scope)."""
    import contextlib
    import io

    import csrmap
    import t24_Vistra_0v3 as tv

    board = model.board()
    board.tracing = False
    regfile = csrmap.CsrMap()
    regfile.bind(board)
    with contextlib.redirect_stdout(io.StringIO()):
        scope = tv.t24_Vistra(regfile, *scope_args)
    return board, regfile, scope
