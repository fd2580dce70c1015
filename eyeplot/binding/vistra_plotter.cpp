// Vistra_plotter: live and per-pattern eye heat maps.
//
// The plotter class is an ordinary subclass of threading.Thread made at import
// time; its methods are the C++ functions below, which drive numpy, matplotlib
// and the standard library through the interpreter. The module never chooses
// a matplotlib back end: pyplot is imported on first use and runs on whatever
// back end the script has configured.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <exception>

#include "eyeplot/colour_map.hpp"
#include "eyeplot/frame.hpp"
#include "pyclass/pyclass.hpp"

namespace py = pybind11;
using namespace py::literals;
using pyclass::truthy;

namespace {

constexpr const char* kXLabel = "Phase (UI)";
constexpr const char* kYLabel = "Amplitude (mV)";
constexpr double kFramePause = 0.003;   // seconds given to the GUI loop per live frame
constexpr double kFigurePause = 0.002;  // after a pattern or combination figure
// pyplot.pause(0) runs the GUI event loop with no time limit whenever a figure
// is open (and, on a non-interactive back end, never returns). The figure
// control `pause` yields for the shortest bounded wait instead.
constexpr double kControlPause = 0.001;

py::module_ pyplot() { return py::module_::import("matplotlib.pyplot"); }
py::module_ numpy() { return py::module_::import("numpy"); }

py::object eye_colour_map() {
  py::list anchors;
  for (const auto& a : eyeplot::kEyeAnchors)
    anchors.append(py::make_tuple(a.position, py::str(a.hex.data(), a.hex.size())));
  py::object lsc = py::module_::import("matplotlib.colors").attr("LinearSegmentedColormap");
  return lsc.attr("from_list")("", anchors, "N"_a = eyeplot::kEyeColourCount);
}

// [min x, max x, min y, max y] for Axes.axis.
py::list axis_limits(const py::object& x_axis, const py::object& y_axis) {
  py::module_ np = numpy();
  py::list limits;
  limits.append(np.attr("min")(x_axis));
  limits.append(np.attr("max")(x_axis));
  limits.append(np.attr("min")(y_axis));
  limits.append(np.attr("max")(y_axis));
  return limits;
}

// First real-time frame: a new figure with one heat map. The flag is cleared
// first; if the set-up fails it is set back so the next frame tries again.
void set_up_live_figure(py::object& self, const py::object& x_axis, const py::object& y_axis, const py::object& data,
                        const py::object& title) {
  self.attr("update_1strun") = 0;
  try {
    py::object fig = pyplot().attr("figure")();
    self.attr("rt_fig") = fig;
    py::object ax = fig.attr("gca")();
    self.attr("rt_ax") = ax;
    ax.attr("axis")(axis_limits(x_axis, y_axis));
    ax.attr("set_xlabel")(kXLabel);
    ax.attr("set_ylabel")(kYLabel);
    if (truthy(title)) ax.attr("set_title")(py::str(title));
    self.attr("rt_c") = ax.attr("pcolormesh")(x_axis, y_axis, data, "cmap"_a = self.attr("newcmp"));
    ax.attr("grid")(true);
  } catch (py::error_already_set&) {
    self.attr("update_1strun") = 1;
    throw;
  }
}

void plotter_init(py::object self, py::object ui, py::object /*args*/, py::object /*kwargs*/) {
  py::module_::import("threading")
      .attr("Thread")
      .attr("__init__")(self, "args"_a = py::tuple(), "kwargs"_a = py::none());
  self.attr("queue") = py::module_::import("queue").attr("Queue")();
  self.attr("daemon") = true;
  self.attr("start")();
  self.attr("ui") = ui;
  self.attr("newcmp") = eye_colour_map();
  self.attr("update_1strun") = 1;
}

void update_rt_fig(py::object self, py::object x_axis, py::object y_axis, py::object data, py::object title,
                   py::object subtitle) {
  py::object ui = self.attr("ui");
  if (truthy(ui)) {
    py::list matrices;
    matrices.append(data);
    ui.attr("EyeArrived")(true, x_axis, y_axis, matrices, title, subtitle);
    return;
  }
  if (truthy(self.attr("update_1strun"))) {
    set_up_live_figure(self, x_axis, y_axis, data, title);
  } else {
    self.attr("rt_c").attr("set_array")(numpy().attr("ravel")(data));
  }
  py::module_ plt = pyplot();
  plt.attr("draw")();
  plt.attr("pause")(kFramePause);
}

void update_rt_fig_t(py::object self, py::object x_axis, py::object y_axis, py::object data, py::object title) {
  self.attr("queue").attr("put_nowait")(py::make_tuple(x_axis, y_axis, data, title));
}

// `data` cut to the cells of the live mesh. Depending on the shading the
// plotting library chose, the mesh has one cell fewer than the matrix in each
// direction, or as many.
py::object fit_to_live_mesh(py::object& self, const py::object& data) {
  py::object mesh = self.attr("rt_c");
  py::object matrix = numpy().attr("asarray")(data);
  py::tuple coords = mesh.attr("get_coordinates")().attr("shape");
  py::object values = mesh.attr("get_array")();
  const auto count = values.is_none() ? std::size_t{0} : values.attr("size").cast<std::size_t>();
  const auto cells = eyeplot::mesh_cells(coords[0].cast<std::size_t>(), coords[1].cast<std::size_t>(), count);
  if (!cells) return matrix[py::make_tuple(py::slice(0, -1, 1), py::slice(0, -1, 1))];
  const auto rows = static_cast<py::ssize_t>(cells->rows);
  const auto cols = static_cast<py::ssize_t>(cells->cols);
  return matrix[py::make_tuple(py::slice(0, rows, 1), py::slice(0, cols, 1))];
}

void draw_queued_frame(py::object& self, const py::object& frame) {
  py::object items = pyclass::steal(PySequence_Fast(frame.ptr(), "a queued frame must be a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  if (n != 4) {
    PyErr_Format(PyExc_ValueError, "a queued frame holds 4 values, not %zd", n);
    throw py::error_already_set();
  }
  PyObject** item = PySequence_Fast_ITEMS(items.ptr());
  py::object x_axis = py::reinterpret_borrow<py::object>(item[0]);
  py::object y_axis = py::reinterpret_borrow<py::object>(item[1]);
  py::object data = py::reinterpret_borrow<py::object>(item[2]);
  py::object title = py::reinterpret_borrow<py::object>(item[3]);

  if (truthy(self.attr("update_1strun"))) {
    set_up_live_figure(self, x_axis, y_axis, data, title);
  } else {
    self.attr("rt_c").attr("set_array")(numpy().attr("ravel")(fit_to_live_mesh(self, data)));
  }
  pyplot().attr("draw")();
}

// A frame that fails is reported on standard error with its traceback; the
// thread goes on with the next frame.
void report_failed_frame(const py::error_already_set& e) {
  try {
    py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
    py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), tb);
  } catch (py::error_already_set&) {
    // Standard error itself is unusable; there is nowhere left to report to.
  }
}

// A C++ exception of a failed frame (a value the glue could not convert, say),
// reported as the Python exception it stands for.
void report_failed_frame(const std::exception& e) {
  if (const auto* known = dynamic_cast<const py::builtin_exception*>(&e))
    known->set_error();
  else
    PyErr_SetString(PyExc_RuntimeError, e.what());
  report_failed_frame(py::error_already_set());
}

// At interpreter exit no daemon plotting thread may still be running: one cut
// off by the finalising interpreter, in the plotting library's native code or
// merely parked, can take the whole process down. A plotting thread holds the
// frame gate while it draws; the exit hook marks the module closing, takes the
// gate (which waits for a frame in progress), then wakes the threads, which
// end instead of drawing, and joins them.
std::atomic<bool> closing{false};

py::object& frame_gate() {
  static py::object* gate = nullptr;  // lives as long as the process
  if (gate == nullptr) gate = new py::object(py::module_::import("threading").attr("Lock")());
  return *gate;
}

// Longest wait at exit for a frame in progress, and then for each thread to
// end. A frame takes milliseconds, but the first one imports the plotting
// library, which on a loaded machine takes many seconds; a thread still
// running when the wait gives up may take the process down.
constexpr double kExitWaitSeconds = 60.0;

// The plotter class, for the exit hook to find the plotting threads.
py::object& plotter_class() {
  static py::object* cls = new py::object();  // lives as long as the process
  return *cls;
}

// Exit hook: waits for a frame in progress, then wakes every plotting thread
// and waits for it to end, so that no thread is left inside the interpreter
// or the plotting library while the interpreter finalises.
void close_frame_gate() {
  closing = true;
  py::object gate = frame_gate();
  if (gate.attr("acquire")("timeout"_a = kExitWaitSeconds).cast<bool>()) gate.attr("release")();
  py::module_ threading = py::module_::import("threading");
  py::object self_thread = threading.attr("current_thread")();
  for (py::handle t : threading.attr("enumerate")()) {
    if (t.is(self_thread) || !py::isinstance(t, plotter_class()) || !truthy(t.attr("is_alive")())) continue;
    try {
      t.attr("queue").attr("put_nowait")(py::none());  // any item wakes it; it then sees `closing`
      t.attr("join")(kExitWaitSeconds);
    } catch (py::error_already_set&) {
      // A plotter without its queue (a failed constructor): nothing to wake.
    }
  }
}

void plotter_run(py::object self) {
  py::object gate = frame_gate();
  for (;;) {
    py::object frame = self.attr("queue").attr("get")();
    if (closing) return;
    gate.attr("acquire")();
    if (closing) {
      gate.attr("release")();
      return;
    }
    try {
      draw_queued_frame(self, frame);
    } catch (py::error_already_set& e) {
      gate.attr("release")();
      report_failed_frame(e);
      continue;
    } catch (std::exception& e) {
      gate.attr("release")();
      report_failed_frame(e);
      continue;
    }
    gate.attr("release")();
  }
}

// i-th axes of a one-row subplot grid: the single axes when there is one.
py::object axes_at(const py::object& axes, std::size_t n, std::size_t i) {
  return n == 1 ? axes : py::object(axes[py::int_(i)]);
}

std::size_t entry_count(const py::object& data) {
  py::tuple shape = numpy().attr("shape")(data);
  return shape[0].cast<std::size_t>();
}

// Entries of a combination set. The sweep's pair list is ragged when one pair
// misses a pattern (an empty stack beside a matrix), which has no numpy
// shape; its length still counts the entries.
std::size_t comb_entry_count(const py::object& data) {
  if (py::isinstance<py::list>(data) || py::isinstance<py::tuple>(data)) return py::len(data);
  return entry_count(data);
}

// An entry with no cells (a pair missing a pattern) keeps its labelled, empty axes.
bool has_cells(const py::object& matrix) { return numpy().attr("size")(matrix).cast<std::size_t>() > 0; }

// A new one-row figure of n axes sharing y, with the overall title.
py::tuple new_row_figure(std::size_t n, const py::object& fig_title) {
  py::tuple fig_axes = pyplot().attr("subplots")(1, n, "sharey"_a = true);
  if (truthy(fig_title)) fig_axes[0].attr("suptitle")(py::str(fig_title));
  return fig_axes;
}

void label_axes(const py::object& ax, std::size_t n, std::size_t i, const py::object& titles_vec) {
  ax.attr("set_xlabel")(kXLabel);
  if (i == 0) ax.attr("set_ylabel")(kYLabel);
  if (py::len(titles_vec) == n) ax.attr("set_title")(titles_vec[py::int_(i)]);
}

void draw_eye_map(py::object& self, const py::object& ax, const py::object& x_axis, const py::object& y_axis,
                  const py::object& matrix) {
  ax.attr("axis")(axis_limits(x_axis, y_axis));
  ax.attr("pcolormesh")(x_axis, y_axis, matrix, "cmap"_a = self.attr("newcmp"), "shading"_a = "auto");
  ax.attr("grid")(true);
}

void finish_figure() {
  py::module_ plt = pyplot();
  plt.attr("draw")();
  plt.attr("pause")(kFigurePause);
}

void plot_pattern_fig(py::object self, py::object x_axis, py::object y_axis, py::object data, py::object fig_title,
                      py::object titles_vec) {
  py::object ui = self.attr("ui");
  if (truthy(ui)) {
    ui.attr("EyeArrived")(false, x_axis, y_axis, data, fig_title, titles_vec);
    return;
  }
  const std::size_t n = entry_count(data);
  py::tuple fig_axes = new_row_figure(n, fig_title);
  self.attr("pat_fig") = fig_axes[0];
  self.attr("pat_ax") = fig_axes[1];
  for (std::size_t i = 0; i < n; ++i) {
    py::object ax = axes_at(fig_axes[1], n, i);
    label_axes(ax, n, i, titles_vec);
    draw_eye_map(self, ax, x_axis, y_axis, data[py::int_(i)]);
  }
  finish_figure();
}

void plot_comb_fig(py::object self, py::object x_axis, py::object y_axis, py::object data, py::object fig_title,
                   py::object titles_vec) {
  const std::size_t n = comb_entry_count(data);
  py::tuple fig_axes = new_row_figure(n, fig_title);
  self.attr("comb_fig") = fig_axes[0];
  self.attr("comb_ax") = fig_axes[1];
  for (std::size_t i = 0; i < n; ++i) label_axes(axes_at(fig_axes[1], n, i), n, i, titles_vec);
  for (std::size_t i = 0; i < n; ++i) {
    py::object entry = data[py::int_(i)];
    py::object ax = axes_at(fig_axes[1], n, i);
    if (has_cells(entry)) {
      draw_eye_map(self, ax, x_axis, y_axis, entry);
    } else {
      ax.attr("axis")(axis_limits(x_axis, y_axis));
      ax.attr("grid")(true);
    }
  }
  finish_figure();
}

void plotter_pause(py::object /*self*/) { pyplot().attr("pause")(kControlPause); }
void plotter_save(py::object /*self*/, py::object path) { pyplot().attr("savefig")(path); }
void plotter_close(py::object /*self*/) { pyplot().attr("close")("all"); }
void plotter_show(py::object /*self*/, py::object isblock) { pyplot().attr("show")("block"_a = isblock); }

}  // namespace

PYBIND11_MODULE(Vistra_plotter, m) {
  m.doc() = "Live and per-pattern eye heat maps drawn with matplotlib.";

  py::object cls = pyclass::make_class("Vistra_plotter", "Vistra_plotter",
                                       "Eye plotter: a daemon thread that draws queued real-time frames, plus direct\n"
                                       "real-time, per-pattern and combination heat maps on the caller's thread.",
                                       py::make_tuple(py::module_::import("threading").attr("Thread")));

  // Defaults made once here and shared by every call, as for a class body.
  py::list default_subtitle;
  default_subtitle.append("");
  py::list pattern_titles;
  py::list comb_titles;

  pyclass::add_method(cls, "__init__", nullptr, &plotter_init, py::arg("ui"), py::arg("args") = py::tuple(),
                      py::arg("kwargs") = py::none());
  pyclass::add_method(cls, "update_rt_fig", nullptr, &update_rt_fig, py::arg("x_axis"), py::arg("y_axis"),
                      py::arg("data"), py::arg("title") = "", py::arg("subtitle") = default_subtitle);
  pyclass::add_method(cls, "update_rt_fig_t", nullptr, &update_rt_fig_t, py::arg("x_axis"), py::arg("y_axis"),
                      py::arg("data"), py::arg("title") = "");
  pyclass::add_method(cls, "run", nullptr, &plotter_run);
  pyclass::add_method(cls, "plot_pattern_fig", nullptr, &plot_pattern_fig, py::arg("x_axis"), py::arg("y_axis"),
                      py::arg("data"), py::arg("fig_title") = "", py::arg("titles_vec") = pattern_titles);
  pyclass::add_method(cls, "plot_comb_fig", nullptr, &plot_comb_fig, py::arg("x_axis"), py::arg("y_axis"),
                      py::arg("data"), py::arg("fig_title") = 0, py::arg("titles_vec") = comb_titles);
  pyclass::add_method(cls, "pause", nullptr, &plotter_pause);
  pyclass::add_method(cls, "save", nullptr, &plotter_save, py::arg("path"));
  pyclass::add_method(cls, "close", nullptr, &plotter_close);
  pyclass::add_method(cls, "show", nullptr, &plotter_show, py::arg("isblock"));

  m.attr("Vistra_plotter") = cls;
  plotter_class() = cls;

  frame_gate();
  // The gate must close before the plotting library's own exit clean-up
  // destroys the figures a plotting thread may be drawing. That clean-up is an
  // atexit function registered whenever pyplot is first imported, often after
  // this module, so it would run first; the interpreter's thread-shutdown
  // hooks run before every atexit function.
  py::cpp_function hook(&close_frame_gate, py::name("_close_frame_gate"));
  py::module_ threading = py::module_::import("threading");
  if (py::hasattr(threading, "_register_atexit"))
    threading.attr("_register_atexit")(hook);
  else
    py::module_::import("atexit").attr("register")(hook);
}
