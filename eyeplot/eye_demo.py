"""Draws a synthetic receiver eye the way a scan does, under a run journal.

The eye is made here, not measured: random NRZ bit traces with finite rise
time, inter-symbol interference, jitter and noise are histogrammed on the scan's
phase-by-amplitude grid. Each phase column is handed to the plotter as it is
finished, like the eye sweep does; the finished live figure and a per-pattern
figure are saved as PNG files.
"""
import os

import numpy as np

from runjournal import RunJournal
from Vistra_plotter import Vistra_plotter

PHS_STEP_UI = 2 / 35  # default phase step of the sweep
COLUMNS = 27
ROWS = 189
SCALE_MV = 475.0
LEVEL_MV = 150.0


def scan_axes():
    x = (np.arange(COLUMNS) - 17) * PHS_STEP_UI
    y = (-0.5 + np.arange(ROWS) / ROWS) * SCALE_MV
    return x, y


def eye_column(rng, phase, y, traces=6000):
    """Histogram of the signal level at one sampling phase."""
    bits = rng.choice((-1.0, 1.0), size=(4, traces))
    before, prev, cur, nxt = bits

    def level(bit, earlier):
        return LEVEL_MV * (0.9 * bit + 0.1 * earlier)

    u = phase + rng.normal(0.0, 0.02, traces) + 0.5  # bit boundaries at +-0.5 UI
    frac = u - np.floor(u)
    towards_prev = frac < 0.5
    d = np.where(towards_prev, frac, 1.0 - frac)
    neighbour = np.where(towards_prev, level(prev, before), level(nxt, cur))
    rise = 0.8
    w = np.where(d >= rise / 2, 1.0, 0.5 + 0.5 * np.sin(np.pi * d / rise))
    v = w * level(cur, prev) + (1 - w) * neighbour + rng.normal(0.0, 9.0, traces)
    step = y[1] - y[0]
    edges = np.append(y - step / 2, y[-1] + step / 2)
    counts, _ = np.histogram(v, bins=edges)
    return counts / traces


def eye_height(column, y):
    """Height of the empty band around 0 mV in one column."""
    centre = np.argmin(np.abs(y))
    top = centre
    while top + 1 < len(y) and column[top + 1] == 0:
        top += 1
    bottom = centre
    while bottom > 0 and column[bottom - 1] == 0:
        bottom -= 1
    return y[top] - y[bottom]


def main():
    rng = np.random.default_rng(2024)
    x, y = scan_axes()
    plotter = Vistra_plotter(None)
    with RunJournal() as _:
        print("synthetic eye: {} phase columns x {} amplitude rows".format(COLUMNS, ROWS))
        eye = np.zeros((ROWS, COLUMNS))
        for k, phase in enumerate(x):
            eye[:, k] = eye_column(rng, phase, y)
            plotter.update_rt_fig(x, y, eye, "Synthetic eye, lane 0")
        centre = int(np.argmin(np.abs(x)))
        print("eye height at phase {:.3f} UI: {:.1f} mV".format(x[centre], eye_height(eye[:, centre], y)))
        plotter.save("eye_live.png")
        print("live figure saved: eye_live.png")

        patterns = np.stack([np.column_stack([eye_column(rng, p, y, 3000) for p in x]) for _ in range(4)])
        plotter.plot_pattern_fig(x, y, patterns, "Synthetic eye per pattern", ["0", "2", "4", "6"])
        plotter.save("eye_patterns.png")
        print("pattern figure saved: eye_patterns.png")
        plotter.close()
        journal_dir = os.path.abspath("logs")
    logs = sorted(os.listdir(journal_dir))
    print("PNG: {}".format(os.path.abspath("eye_live.png")))
    print("PNG: {}".format(os.path.abspath("eye_patterns.png")))
    print("log: {}".format(os.path.join(journal_dir, logs[-1])))


if __name__ == "__main__":
    main()
