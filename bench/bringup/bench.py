"""Cost of one receiver bring-up (t24_scope_init) on the PHY model.

Road: t24_Vistra -> agr/asr -> CsrMap -> Register -> eyeboard.Board -> phymodel.
Two cases: the best case (the alignment's first count is above the threshold)
and a failed alignment (321 forward walks of 40 mixer codes). Reference,
measured in the same run: a bare Python call into the board (readreg).
"""
import contextlib
import io
import time

import csrmap
import phymodel
import t24_Vistra_0v3 as tv

RUNS = {"best case": 10, "failed alignment": 3}
BARE_CALLS = 50000


class Counting:
    """Counts the accesses by name of one bring-up."""

    def __init__(self, regfile):
        self.regfile, self.n = regfile, 0

    def asr(self, name, value):
        self.n += 1
        return self.regfile.asr(name, value)

    def agr(self, name):
        self.n += 1
        return self.regfile.agr(name)


def rig(failed):
    model = phymodel.PhyModel(gates=True)
    model.plant_dac_threshold(0, 18, 237)
    model.plant_dac_threshold(0, 17, 275)
    model.plant_iqc_index(0, 40)
    model.set_eye(0, centre=32.0)
    if failed:  # the correlator never finds its bit
        model.plant_alignment(0, depth=1000, offset=1)
    board = model.board()
    board.tracing = False
    regfile = csrmap.CsrMap()
    regfile.bind(board)
    with contextlib.redirect_stdout(io.StringIO()):
        scope = tv.t24_Vistra(regfile, 0, tv.t24_scope_parms())
    return model, board, regfile, scope


def measure(name, failed):
    model, board, regfile, scope = rig(failed)
    counter = Counting(regfile)
    scope.agr, scope.asr = counter.agr, counter.asr
    with contextlib.redirect_stdout(io.StringIO()) as out:
        scope.t24_scope_init()
    assert ("Pmix alignment failed" in out.getvalue()) == failed
    named = counter.n
    scope.agr, scope.asr = regfile.agr, regfile.asr
    runs = RUNS[name]
    before = board.access_count
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        for _ in range(runs):
            # Each run starts from the lane's own state again.
            regfile.asr("RAWLANE0_FSM_FSM_OVRD_CTL", 0)
            scope.t24_scope_init()
    dt = (time.perf_counter() - t0) / runs
    words = (board.access_count - before) // runs
    return name, named, words, dt * 1e3, dt * 1e6 / named


def main():
    cases = [measure("best case", False), measure("failed alignment", True)]
    _, board, _, _ = rig(False)
    readreg = board.readreg
    t0 = time.perf_counter()
    for _ in range(BARE_CALLS):
        readreg(0x1100)
    bare_us = (time.perf_counter() - t0) / BARE_CALLS * 1e6

    print("receiver bring-up (t24_scope_init) on the PHY model")
    for name, named, words, ms, us in cases:
        print("  %-17s %6d register accesses by name, %6d board word accesses, %8.1f ms per bring-up, "
              "%5.2f us per access" % (name, named, words, ms, us))
    print("  reference: bare Python call into the board (readreg): %.3f us per call" % bare_us)
    for name, named, words, ms, us in cases:
        print("  ratio %-17s per access / bare call: %.1f" % (name, us / bare_us))


if __name__ == "__main__":
    main()
