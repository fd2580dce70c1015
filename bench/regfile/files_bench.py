"""load_csv rows per second on generated definition files, beside csv.reader.

Each register row describes one 16-bit word: a register of its own in bits
15..8 (a new Register) and a piece of one of 1,000 shared registers in bits
7..0 (add_bits), with placeholders and a description, as a spreadsheet
writes them. An options section closes the file.

References measured in the same run: csv.reader reading the file, and a
plain-Python loop over csv.reader that makes the same Register objects for
this fixed layout (what load_csv costs beyond the Register calls).
"""
import csv
import gc
import os
import tempfile
import time

import csrmap
import eye.register
from benchlib import best_of, report


def generate(path, rows):
    with open(path, "w") as f:
        for i in range(rows):
            f.write("0x%x,hi%d[15:8],,,,,,,,sh%d[7:0],,,,,,,,word %d of the block\n"
                    % (0x10000 + i, i, i % 1000, i))
        f.write("[OPTIONS]" + "," * 17 + "\n")
        for k in range(100):
            f.write("sh%d,rd_op=value*2\n_ATP_,loops=%d\n" % (k, k))


class _Sink:
    """One shared register that ignores what it is given."""

    def add_bits(self, address, mask, index):
        pass

    def options(self, **kw):
        pass


_SINK = _Sink()


def load(path, paused=False, trivial=False):
    c = csrmap.CsrMap()
    c.reg_dict = {}
    c.reg_dict_m = {}
    real = csrmap.Register
    if trivial:
        csrmap.Register = lambda address, mask, index=0: _SINK
    gc.collect()
    if paused:
        gc.disable()
    try:
        t0 = time.perf_counter()
        c.load_csv(path)
        return time.perf_counter() - t0, len(c.reg_dict)
    finally:
        gc.enable()
        csrmap.Register = real


def read_csv(path):
    n = 0
    with open(path, newline="") as f:
        for _row in csv.reader(f):
            n += 1
    return n


def python_loader(path):
    """The same registers from csv.reader rows, for this file's layout only."""
    register = eye.register.Register
    regs = {}
    with open(path, newline="") as f:
        for row in csv.reader(f):
            if row[0].startswith("["):
                break
            address = int(row[0], 16)
            for cell, mask in ((row[1], 0xFF00), (row[9], 0x00FF)):
                name = cell[:cell.index("[")]
                if name in regs:
                    regs[name].add_bits(address, mask, 0)
                else:
                    regs[name] = register(address, mask, 0)
    return regs


def timed(fn, repeat, paused=False):
    def run():
        if paused:
            gc.disable()
        try:
            fn()
        finally:
            gc.enable()

    return best_of(run, repeat, before=gc.collect)


def main():
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for rows in (10_000, 100_000):
            path = os.path.join(tmp, "defs_%d.csv" % rows)
            generate(path, rows)
            repeat = 5 if rows <= 10_000 else 3
            t_load = min(load(path)[0] for _ in range(repeat))
            regs = load(path)[1]
            t_csv = timed(lambda: read_csv(path), repeat)
            t_py = timed(lambda: python_loader(path), repeat)
            t_load_p = min(load(path, paused=True)[0] for _ in range(repeat))
            t_py_p = timed(lambda: python_loader(path), repeat, paused=True)
            t_own = min(load(path, paused=True, trivial=True)[0] for _ in range(repeat))
            results[rows] = (t_load, t_csv, t_py, t_load_p, t_py_p, t_own)
            print("rows %7d: load_csv %7.0f rows/s (%.3f s, %d registers) | csv.reader %8.0f rows/s, "
                  "time ratio load_csv/csv.reader %.1f | csv.reader + Register in Python %7.0f rows/s, "
                  "time ratio load_csv/that %.2f"
                  % (rows, rows / t_load, t_load, regs, rows / t_csv, t_load / t_csv, rows / t_py, t_load / t_py))
            report("load_csv, %d rows" % rows, rows / t_load, "csv.reader + Register in Python", rows / t_py, "rows/s")
    small, large = results[10_000], results[100_000]
    growth = [(large[k] / 100_000) / (small[k] / 10_000) for k in range(6)]
    print("cost per row at 100,000 rows against 10,000 rows (1.00 = linear): load_csv %.2f, csv.reader %.2f, "
          "csv.reader + Register in Python %.2f" % tuple(growth[:3]))
    print("  with the interpreter's cyclic collector paused during the run (it scans the ever larger set of "
          "Register objects): load_csv %.2f, csv.reader + Register in Python %.2f" % tuple(growth[3:5]))
    print("  load_csv's own work (collector paused, one shared do-nothing Register): %.0f rows/s at 10,000, "
          "%.0f rows/s at 100,000, cost per row %.2f"
          % (10_000 / small[5], 100_000 / large[5], growth[5]))


if __name__ == "__main__":
    main()
