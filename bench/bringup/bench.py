"""Cost of one receiver bring-up (t24_scope_init) on the PHY model.

Road: t24_Vistra -> agr/asr -> CsrMap -> Register -> eyeboard.Board -> phymodel.
Two cases: the best case (the alignment's first count is above the threshold)
and a failed alignment (321 forward walks of 40 mixer codes). Reference,
measured in the same run: a bare Python call into the board (readreg).
"""
import contextlib
import io

import phymodel
import t24_Vistra_0v3 as tv
from benchlib import best_of, count_accesses, report, scope_on_model

RUNS = {"best case": 10, "failed alignment": 3}
BARE_CALLS = 50000


def rig(failed):
    model = phymodel.PhyModel(gates=True)
    model.plant_dac_threshold(0, 18, 237)
    model.plant_dac_threshold(0, 17, 275)
    model.plant_iqc_index(0, 40)
    model.set_eye(0, centre=32.0)
    if failed:  # the correlator never finds its bit
        model.plant_alignment(0, depth=1000, offset=1)
    return (model,) + scope_on_model(model, 0, tv.t24_scope_parms())


def measure(name, failed):
    model, board, regfile, scope = rig(failed)
    before = board.access_count
    with contextlib.redirect_stdout(io.StringIO()) as out:
        _, named = count_accesses(scope, regfile, scope.t24_scope_init)
    words = board.access_count - before
    assert ("Pmix alignment failed" in out.getvalue()) == failed

    # Each timed run gets a rig of its own (built untimed): a failed alignment
    # moves the model's mixer, and a later run on the same model could find
    # the eye.
    fresh = {}

    def new_rig():
        fresh["scope"] = rig(failed)[3]

    runs = RUNS[name]
    with contextlib.redirect_stdout(io.StringIO()) as out:
        dt = best_of(lambda: fresh["scope"].t24_scope_init(), runs, before=new_rig)
    assert out.getvalue().count("Pmix alignment failed") == (runs if failed else 0)
    return name, named, words, dt * 1e3, dt * 1e6 / named


def main():
    cases = [measure("best case", False), measure("failed alignment", True)]
    _, board, _, _ = rig(False)
    readreg = board.readreg
    bare_us = best_of(lambda: readreg(0x1100), 5, inner=BARE_CALLS // 5) * 1e6

    print("receiver bring-up (t24_scope_init) on the PHY model (best of %d and %d runs)" %
          (RUNS["best case"], RUNS["failed alignment"]))
    for name, named, words, ms, us in cases:
        print("  %-17s %6d register accesses by name, %6d board word accesses, %8.1f ms per bring-up, "
              "%5.2f us per access" % (name, named, words, ms, us))
    print("  reference: bare Python call into the board (readreg): %.3f us per call" % bare_us)
    for name, named, words, ms, us in cases:
        report("bring-up %s, per access" % name, us, "bare board.readreg call", bare_us, "us")


if __name__ == "__main__":
    main()
