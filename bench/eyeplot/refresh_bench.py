"""Times one live eye-plot refresh for a 190 x 27 matrix under Agg.

module:    Vistra_plotter.update_rt_fig on a figure already set up
           (set_array of the new values, pyplot draw, pyplot pause(0.003));
bare:      set_array + pyplot draw on the same figure, straight from Python;
bare+pause: the bare calls plus the same pause(0.003), i.e. every library call
           the module makes, so its ratio is the module's own overhead.
The three are interleaved round by round, in a shuffled order each round so
none always follows another; medians are reported.
"""
import statistics
import time
import warnings

import numpy as np
import matplotlib.pyplot as plt

from Vistra_plotter import Vistra_plotter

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
    times = {name: [] for name in runs}
    for name, fn in runs.items():  # warm-up
        fn(frames[1])
    names = list(runs)
    for i in range(ROUNDS):
        rng.shuffle(names)
        for name in names:
            fn = runs[name]
            d = frames[i % len(frames)]
            t0 = time.perf_counter()
            fn(d)
            times[name].append(time.perf_counter() - t0)

    med = {name: statistics.median(v) * 1e3 for name, v in times.items()}
    print("live refresh, {} x {} matrix, Agg, median of {} rounds".format(ROWS, COLUMNS, ROUNDS))
    for name in runs:
        print("  {:<11s} {:8.2f} ms".format(name, med[name]))
    vs_bare = med["module"] / med["bare"]
    vs_same = med["module"] / med["bare+pause"]
    print("ratio module / bare set_array+draw:       {:.2f} (target <= {})".format(vs_bare, TARGET))
    print("ratio module / same calls incl. pause:   {:.2f}".format(vs_same))
    if vs_bare > TARGET:
        print("note: the refresh ends with pyplot.pause(0.003); Agg's event loop sleeps in "
              "10 ms steps, so that pause alone costs {:.1f} ms".format(med["bare+pause"] - med["bare"]))
    plt.close("all")


if __name__ == "__main__":
    main()
