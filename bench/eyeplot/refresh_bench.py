"""Times one live eye-plot refresh for a 190 x 27 matrix under Agg.

module:    Vistra_plotter.update_rt_fig on a figure already set up
           (set_array of the new values, pyplot draw, pyplot pause(0.003));
bare:      set_array + pyplot draw on the same figure, straight from Python;
bare+pause: the bare calls plus the same pause(0.003), i.e. every library call
           the module makes, so its ratio is the module's own overhead.
The three are interleaved round by round, in a shuffled order each round so
none always follows another; the best of the rounds is reported.
"""
import warnings

import numpy as np
import matplotlib.pyplot as plt

from Vistra_plotter import Vistra_plotter
from benchlib import best_of, report

ROWS, COLUMNS, ROUNDS = 190, 27, 40
TARGET = 1.2


def main():
    warnings.simplefilter("ignore")  # Agg cannot show figures; pause says so
    rng = np.random.default_rng(1)
    x = (np.arange(COLUMNS) - 17) * 2 / 35
    y = (-0.5 + np.arange(ROWS) / ROWS) * 475
    frames = [rng.random((ROWS, COLUMNS)) for _ in range(8)]

    p = Vistra_plotter(None)
    p.update_rt_fig(x, y, frames[0], "bench")
    mesh = p.rt_c

    def module(d):
        p.update_rt_fig(x, y, d)

    def bare(d):
        mesh.set_array(d.ravel())
        plt.draw()

    def bare_pause(d):
        mesh.set_array(d.ravel())
        plt.draw()
        plt.pause(0.003)

    runs = {"module": module, "bare": bare, "bare+pause": bare_pause}
    best = {name: float("inf") for name in runs}
    for name, fn in runs.items():  # warm-up
        fn(frames[1])
    names = list(runs)
    # Rounds interleave the three in a shuffled order, so a slow spell of the
    # machine falls on all of them alike.
    for i in range(ROUNDS):
        rng.shuffle(names)
        for name in names:
            fn, d = runs[name], frames[i % len(frames)]
            best[name] = min(best[name], best_of(lambda: fn(d), 1))

    ms = {name: t * 1e3 for name, t in best.items()}
    print("live refresh, {} x {} matrix, Agg, best of {} rounds".format(ROWS, COLUMNS, ROUNDS))
    vs_bare = report("module refresh", ms["module"], "bare set_array+draw", ms["bare"], "ms", at_most=TARGET)
    report("module refresh", ms["module"], "same calls incl. pause", ms["bare+pause"], "ms")
    if vs_bare > TARGET:
        print("note: the refresh ends with pyplot.pause(0.003); Agg's event loop sleeps in "
              "10 ms steps, so that pause alone costs {:.1f} ms".format(ms["bare+pause"] - ms["bare"]))
    plt.close("all")


if __name__ == "__main__":
    main()
