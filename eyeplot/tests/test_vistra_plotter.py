import queue
import threading
import time
import warnings

import matplotlib.image as mpimg
import matplotlib.pyplot as plt
import numpy as np
import pytest

import Vistra_plotter
from Vistra_plotter import Vistra_plotter as Plotter

GOLD = (1.0, 215 / 255, 0.0)
WHITE = (1.0, 1.0, 1.0)


class RecordingUI:
    def __init__(self):
        self.calls = []

    def EyeArrived(self, *args):
        self.calls.append(args)
        return "ignored"


def eye_axes(columns=27, rows=189):
    x = -17 * 2 / 35 + np.arange(columns) * 2 / 35
    y = (-0.5 + np.arange(rows) / rows) * 475
    return x, y


# Waits are bounded only to end a broken run: on a loaded machine the plotting
# thread may take many times its usual time.
WAIT_LIMIT = 120.0


def wait_for(predicate, timeout=WAIT_LIMIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class CountingQueue(queue.Queue):
    """A plotter's queue that counts the frames put in and the plotting
    thread's requests for the next one. The thread asks for a frame only once
    it is done with the last, so one request more than frames put means every
    frame has been drawn (or reported) and the thread is waiting."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.puts = 0
        self.gets = 0

    def put(self, item, block=True, timeout=None):
        self.puts += 1  # only the test's thread puts
        super().put(item, block, timeout)

    def get(self, block=True, timeout=None):
        self.gets += 1  # only the plotting thread gets
        return super().get(block, timeout)

    def idle(self):
        return self.gets == self.puts + 1


@pytest.fixture
def counted(monkeypatch):
    """Plotters made in the test get a CountingQueue (the constructor looks up
    queue.Queue when it runs)."""
    monkeypatch.setattr(queue, "Queue", CountingQueue)


def settle(plotter):
    """Waits until the plotting thread has dealt with every queued frame, so
    nothing it does later lands in another test."""
    assert isinstance(plotter.queue, CountingQueue)
    assert wait_for(plotter.queue.idle)


# --- the class and its constructor -------------------------------------------------


def test_plotter_is_a_started_daemon_thread():
    p = Plotter(None)
    assert isinstance(p, threading.Thread)
    assert issubclass(Plotter, threading.Thread)
    assert Plotter.__module__ == "Vistra_plotter"
    assert p.daemon is True
    assert p.is_alive()
    assert isinstance(p.queue, queue.Queue)
    assert p.queue.maxsize == 0
    assert p.ui is None
    assert p.update_1strun == 1
    assert not hasattr(p, "rt_c")
    assert Vistra_plotter.Vistra_plotter is Plotter


def test_constructor_arguments():
    p = Plotter(ui=0, args=(1, 2), kwargs={"a": 1})
    assert p.ui == 0
    # The thread base gets neither of them.
    assert p._args == ()
    assert p._kwargs == {}
    with pytest.raises(TypeError):
        Plotter()
    with pytest.raises(TypeError):
        Plotter(None, (), None, 4)
    with pytest.raises(TypeError):
        Plotter(None, colour="red")


def test_colour_map_anchors():
    cmap = Plotter(None).newcmp
    assert cmap.name == ""
    assert cmap.N == 256
    np.testing.assert_allclose(cmap(0.0)[:3], WHITE)
    np.testing.assert_allclose(cmap(1.0)[:3], GOLD)
    # 0.4 and 0.6 fall exactly on table entries 102 and 153.
    np.testing.assert_allclose(cmap(0.4)[:3], (1.0, 0.0, 0.0))
    np.testing.assert_allclose(cmap(0.6)[:3], (0xB8 / 255, 0x86 / 255, 0x0B / 255))
    # Near the green and purple anchors the colour is close to them.
    np.testing.assert_allclose(cmap(0.05)[:3], (0.0, 0x80 / 255, 0.0), atol=0.08)
    np.testing.assert_allclose(cmap(0.15)[:3], (0x80 / 255, 0.0, 0x80 / 255), atol=0.02)


# --- the direct real-time path ------------------------------------------------------


def test_ui_receives_every_frame_and_nothing_is_drawn():
    ui = RecordingUI()
    p = Plotter(ui)
    x, y = eye_axes()
    d1 = np.random.rand(len(y), len(x))
    d2 = np.random.rand(len(y), len(x))
    assert p.update_rt_fig(x, y, d1) is None
    p.update_rt_fig(x, y, d2, "title", ["sub"])
    assert len(ui.calls) == 2
    flag, cx, cy, mats, title, subtitle = ui.calls[0]
    assert flag is True and cx is x and cy is y
    assert isinstance(mats, list) and len(mats) == 1 and mats[0] is d1
    assert title == "" and subtitle == [""]
    assert ui.calls[1][3][0] is d2 and ui.calls[1][4] == "title" and ui.calls[1][5] == ["sub"]
    p.update_rt_fig(x, y, d1)
    # One default subtitle list, shared by every call.
    assert ui.calls[2][5] is ui.calls[0][5]
    assert plt.get_fignums() == []
    assert p.update_1strun == 1


def test_first_frame_sets_up_one_figure():
    p = Plotter(None)
    x, y = eye_axes()
    d = np.random.rand(len(y), len(x))
    p.update_rt_fig(x, y, d, "Eye lane 0")
    assert p.update_1strun == 0
    assert plt.get_fignums() == [p.rt_fig.number]
    assert p.rt_fig.axes == [p.rt_ax]
    assert p.rt_ax.get_xlim() == pytest.approx((x.min(), x.max()))
    assert p.rt_ax.get_ylim() == pytest.approx((y.min(), y.max()))
    assert p.rt_ax.get_xlabel() == "Phase (UI)"
    assert p.rt_ax.get_ylabel() == "Amplitude (mV)"
    assert p.rt_ax.get_title() == "Eye lane 0"
    assert p.rt_ax.xaxis.get_gridlines()[0].get_visible()
    assert p.rt_c.cmap is p.newcmp
    np.testing.assert_array_equal(np.asarray(p.rt_c.get_array()).ravel(), d.ravel())

    d2 = np.random.rand(len(y), len(x))
    p.update_rt_fig(x * 2, y * 2, d2, "other")
    assert len(plt.get_fignums()) == 1
    assert p.rt_ax.get_title() == "Eye lane 0"
    assert p.rt_ax.get_xlim() == pytest.approx((x.min(), x.max()))
    np.testing.assert_array_equal(np.asarray(p.rt_c.get_array()).ravel(), d2.ravel())


@pytest.mark.parametrize("title, shown", [("", ""), (0, ""), (42, "42"), (("a", 1), "('a', 1)")])
def test_first_frame_title(title, shown):
    p = Plotter(0)
    x, y = eye_axes(5, 4)
    p.update_rt_fig(x, y, np.zeros((4, 5)), title)
    assert p.rt_ax.get_title() == shown


def test_failed_first_frame_leaves_the_plotter_usable():
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    with pytest.raises(ValueError):
        p.update_rt_fig(x, np.array([]), np.zeros((4, 5)))
    assert p.update_1strun == 1
    d = np.random.rand(4, 5)
    p.update_rt_fig(x, y, d)
    assert p.update_1strun == 0
    np.testing.assert_array_equal(np.asarray(p.rt_c.get_array()).ravel(), d.ravel())


def test_interface_errors_propagate():
    class BrokenUI:
        def EyeArrived(self, *args):
            raise RuntimeError("display gone")

    p = Plotter(BrokenUI())
    x, y = eye_axes(5, 4)
    with pytest.raises(RuntimeError, match="display gone"):
        p.update_rt_fig(x, y, np.zeros((4, 5)))


def test_saved_png_shows_white_and_gold_where_the_data_says():
    p = Plotter(None)
    x = np.arange(6) + 0.37
    y = np.arange(4) * 10.0 + 3.7
    d = np.zeros((4, 6))
    d[1, 1] = d[2, 3] = d[1, 4] = 1.0
    p.update_rt_fig(x, y, d)

    def colours_at(path, cells):
        p.save(path)
        image = mpimg.imread(path)
        height = image.shape[0]
        out = []
        for r, k in cells:
            px, py = p.rt_ax.transData.transform((x[k], y[r]))
            out.append(image[int(round(height - py)), int(round(px)), :3])
        return out

    cells = [(r, k) for r in (1, 2) for k in (1, 2, 3, 4)]
    for (r, k), colour in zip(cells, colours_at("first.png", cells)):
        np.testing.assert_allclose(colour, GOLD if d[r, k] else WHITE, atol=2 / 255)

    # A refresh swaps the picture: the mesh holds the new values.
    p.update_rt_fig(x, y, 1.0 - d)
    for (r, k), colour in zip(cells, colours_at("second.png", cells)):
        np.testing.assert_allclose(colour, WHITE if d[r, k] else GOLD, atol=2 / 255)


# --- the queued path and the plotting thread ---------------------------------------


class HeldMesh:
    """Stands for the live mesh; the plotting thread stops in set_array until
    the test lets it go (or, in a broken run, until the wait limit)."""

    def __init__(self, mesh):
        self.mesh = mesh
        self.entered = threading.Event()
        self.release = threading.Event()
        self.held_to_the_limit = False

    def get_coordinates(self):
        return self.mesh.get_coordinates()

    def get_array(self):
        return self.mesh.get_array()

    def set_array(self, values):
        self.entered.set()
        if not self.release.wait(WAIT_LIMIT):
            self.held_to_the_limit = True
        self.mesh.set_array(values)


def test_update_rt_fig_t_returns_at_once(counted):
    # Queuing does not wait for drawing: frames are queued while the thread
    # is held inside a frame.
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    p.update_rt_fig(x, y, np.zeros((4, 5)))
    mesh = p.rt_c
    held = HeldMesh(mesh)
    p.rt_c = held
    p.update_rt_fig_t(x, y, np.zeros((4, 5)))
    assert held.entered.wait(WAIT_LIMIT)
    d = np.random.rand(4, 5)
    for _ in range(60):
        assert p.update_rt_fig_t(x, y, d) is None
    assert p.queue.qsize() == 60
    assert not held.release.is_set() and not held.held_to_the_limit
    held.release.set()
    settle(p)
    assert not held.held_to_the_limit
    np.testing.assert_array_equal(np.asarray(mesh.get_array()).ravel(), d.ravel())


def test_queued_frames_are_drawn_by_the_thread_even_with_an_interface(counted):
    ui = RecordingUI()
    p = Plotter(ui)
    x, y = eye_axes()
    d1 = np.random.rand(len(y), len(x))
    p.update_rt_fig_t(x, y, d1, "queued")
    assert wait_for(lambda: hasattr(p, "rt_c"))
    assert p.update_1strun == 0
    assert p.rt_ax.get_title() == "queued"
    d2 = np.random.rand(len(y), len(x))
    p.update_rt_fig_t(x, y, d2)
    # Every cell of the mesh takes the new frame.
    assert wait_for(lambda: np.array_equal(np.asarray(p.rt_c.get_array()).ravel(), d2.ravel()))
    settle(p)
    assert ui.calls == []
    assert len(plt.get_fignums()) == 1


def test_direct_and_queued_paths_share_one_figure(counted):
    p = Plotter(None)
    x, y = eye_axes(8, 6)
    p.update_rt_fig(x, y, np.zeros((6, 8)))
    fig = p.rt_fig
    d = np.random.rand(6, 8)
    p.update_rt_fig_t(x, y, d)
    assert wait_for(lambda: np.array_equal(np.asarray(p.rt_c.get_array()).ravel(), d.ravel()))
    settle(p)
    assert p.rt_fig is fig
    assert len(plt.get_fignums()) == 1


def test_a_failing_queued_frame_is_reported_and_the_thread_goes_on(capsys, counted):
    p = Plotter(None)
    x, y = eye_axes(8, 6)
    p.update_rt_fig_t(x, np.array([]), np.zeros((6, 8)))  # fails in set-up
    p.update_rt_fig_t(x, y, np.zeros((6, 8)))
    assert wait_for(lambda: hasattr(p, "rt_c"))
    p.update_rt_fig_t(x, y, np.zeros((2, 2)))  # does not fit the mesh
    p.queue.put_nowait((1, 2))  # not a frame at all
    d = np.random.rand(6, 8)
    p.update_rt_fig_t(x, y, d)
    assert wait_for(lambda: np.array_equal(np.asarray(p.rt_c.get_array()).ravel(), d.ravel()))
    settle(p)
    assert p.is_alive()
    err = capsys.readouterr().err
    assert err.count("Traceback (most recent call last):") == 2
    assert "ValueError: zero-size array" in err
    assert "TypeError: Dimensions of A" in err
    assert "ValueError: a queued frame holds 4 values, not 2" in err


def test_a_frame_failing_inside_the_glue_is_reported_too(capsys, counted):
    # A mesh whose geometry cannot be read as sizes fails in the module's own
    # conversion code, not in Python; the thread reports it like any other.
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    p.update_rt_fig(x, y, np.zeros((4, 5)))
    mesh = p.rt_c

    class Coordinates:
        shape = (5, -1)

    class OddMesh:
        def get_coordinates(self):
            return Coordinates()

        def get_array(self):
            return np.zeros(3)

    p.rt_c = OddMesh()
    p.update_rt_fig_t(x, y, np.zeros((4, 5)))
    settle(p)
    p.rt_c = mesh
    d = np.random.rand(4, 5)
    p.update_rt_fig_t(x, y, d)
    assert wait_for(lambda: np.array_equal(np.asarray(p.rt_c.get_array()).ravel(), d.ravel()))
    settle(p)
    assert p.is_alive()
    assert "RuntimeError: Unable to cast" in capsys.readouterr().err


# --- pattern and combination figures ------------------------------------------------


def test_pattern_figure_with_four_patterns():
    p = Plotter(None)
    x, y = eye_axes()
    data = [np.random.rand(len(y), len(x)) for _ in range(4)]
    titles = ["P0", "P2", "P4", "P6"]
    assert p.plot_pattern_fig(x, y, data, "Lane 0", titles) is None
    assert plt.get_fignums() == [p.pat_fig.number]
    assert len(p.pat_ax) == 4 and list(p.pat_fig.axes) == list(p.pat_ax)
    assert p.pat_fig._suptitle.get_text() == "Lane 0"
    shared = p.pat_ax[0].get_shared_y_axes()
    for i, ax in enumerate(p.pat_ax):
        assert shared.joined(p.pat_ax[0], ax)
        assert ax.get_xlabel() == "Phase (UI)"
        assert ax.get_ylabel() == ("Amplitude (mV)" if i == 0 else "")
        assert ax.get_title() == titles[i]
        assert ax.get_xlim() == pytest.approx((x.min(), x.max()))
        assert ax.get_ylim() == pytest.approx((y.min(), y.max()))
        assert len(ax.collections) == 1 and ax.collections[0].cmap is p.newcmp
        np.testing.assert_array_equal(np.asarray(ax.collections[0].get_array()).ravel(), data[i].ravel())
        assert ax.xaxis.get_gridlines()[0].get_visible()
    # Each call makes a new figure.
    first = p.pat_fig
    p.plot_pattern_fig(x, y, np.stack(data))
    assert p.pat_fig is not first and len(plt.get_fignums()) == 2
    assert p.pat_fig._suptitle is None


def test_titles_are_set_only_when_there_is_one_per_pattern():
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    p.plot_pattern_fig(x, y, np.zeros((4, 4, 5)), "", ["a", "b", "c"])
    assert [ax.get_title() for ax in p.pat_ax] == [""] * 4
    p.plot_comb_fig(x, y, np.zeros((2, 4, 5)), 0, ["a", "b", "c"])
    assert [ax.get_title() for ax in p.comb_ax] == ["", ""]
    with pytest.raises(TypeError):
        p.plot_pattern_fig(x, y, np.zeros((2, 4, 5)), "", 5)


def test_one_pattern_gives_a_single_axes():
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    p.plot_pattern_fig(x, y, [np.ones((4, 5))], fig_title=7, titles_vec=["only"])
    ax = p.pat_ax
    assert not isinstance(ax, np.ndarray)
    assert ax.get_xlabel() == "Phase (UI)" and ax.get_ylabel() == "Amplitude (mV)"
    assert ax.get_title() == "only"
    assert p.pat_fig._suptitle.get_text() == "7"
    assert ax.get_xlim() == pytest.approx((x.min(), x.max()))
    assert len(ax.collections) == 1


def test_pattern_figure_goes_to_the_interface_and_combination_is_drawn():
    ui = RecordingUI()
    p = Plotter(ui)
    x, y = eye_axes(5, 4)
    data = np.zeros((4, 4, 5))
    p.plot_pattern_fig(x, y, data)
    p.plot_pattern_fig(x, y, data, "t", ["a"])
    assert len(ui.calls) == 2
    flag, cx, cy, d, title, titles = ui.calls[0]
    assert flag is False and cx is x and cy is y and d is data
    assert title == "" and titles == []
    assert ui.calls[1][4:] == ("t", ["a"])
    p.plot_pattern_fig(x, y, data)
    assert ui.calls[2][5] is ui.calls[0][5]
    assert plt.get_fignums() == []

    p.plot_comb_fig(x, y, data[:2], titles_vec=["1X", "0X"])
    assert len(ui.calls) == 3
    assert plt.get_fignums() == [p.comb_fig.number]
    assert p.comb_fig._suptitle is None
    assert [ax.get_title() for ax in p.comb_ax] == ["1X", "0X"]
    assert p.comb_ax[0].get_ylabel() == "Amplitude (mV)" and p.comb_ax[1].get_ylabel() == ""
    assert p.comb_ax[0].get_shared_y_axes().joined(p.comb_ax[0], p.comb_ax[1])


def test_no_entries_is_an_error():
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    with pytest.raises(ValueError):
        p.plot_pattern_fig(x, y, np.zeros((0, 4, 5)))
    with pytest.raises(ValueError):
        p.plot_comb_fig(x, y, np.zeros((0, 4, 5)))


# --- figure control -------------------------------------------------------------------


def test_close_leaves_the_live_state_set_up():
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    p.update_rt_fig(x, y, np.zeros((4, 5)))
    p.plot_comb_fig(x, y, np.zeros((1, 4, 5)))
    fig = p.rt_fig
    assert p.close() is None
    assert plt.get_fignums() == []
    assert p.update_1strun == 0
    # A later frame refreshes the old mesh; no new live figure is set up.
    d = np.random.rand(4, 5)
    p.update_rt_fig(x, y, d)
    assert p.rt_fig is fig and p.update_1strun == 0
    np.testing.assert_array_equal(np.asarray(p.rt_c.get_array()).ravel(), d.ravel())
    # A new plotter sets up its own figure on its first frame.
    q = Plotter(None)
    q.update_rt_fig(x, y, d)
    assert q.rt_fig is not fig and q.rt_fig.number in plt.get_fignums()


def test_pause_save_show():
    p = Plotter(None)
    x, y = eye_axes(5, 4)
    p.update_rt_fig(x, y, np.random.rand(4, 5))
    done = threading.Event()

    def pause():
        p.pause()
        done.set()

    worker = threading.Thread(target=pause, daemon=True)
    worker.start()
    # With a figure open the pause still ends.
    assert done.wait(WAIT_LIMIT)
    p.save("eye.png")
    assert mpimg.imread("eye.png").shape[2] == 4
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert p.show(False) is None
        assert p.show(isblock=True) is None
    with pytest.raises(TypeError):
        p.show()


EXIT_WHILE_DRAWING = """
import time
import numpy as np
import matplotlib
matplotlib.use("Agg")
from Vistra_plotter import Vistra_plotter
p = Vistra_plotter(None)
x = np.arange(27.0)
y = np.arange(190.0)
for _ in range(40):
    p.update_rt_fig_t(x, y, np.random.rand(190, 27))
time.sleep({delay})
print("done")
"""


def test_interpreter_exits_cleanly_while_the_thread_draws():
    # The script ends while queued frames are still being drawn; the daemon
    # thread must not take the process down as the interpreter finalises.
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    runs = [
        subprocess.Popen([sys.executable, "-c", EXIT_WHILE_DRAWING.format(delay=delay)],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for delay in (0.05, 0.2, 0.4)
    ]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        assert out == "done\n"
