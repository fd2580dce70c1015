// runjournal: a context manager that tees the script's standard output into a
// time-stamped log file.
//
// RunJournal is a plain class made at import time whose methods are the C++
// functions below; dates, files, streams and tracebacks are the interpreter's
// own (datetime, open, sys.stdout, traceback), so the log reads exactly as the
// interpreter would write it.
#include <pybind11/pybind11.h>

#include <string>

#include "eyeplot/journal_text.hpp"
#include "pyclass/pyclass.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char* kStartNameFormat = "%Y%m%d-%H%M%S.%f";
constexpr const char* kEndFormat = "%Y-%m-%d %H:%M:%S.%f";
constexpr const char* kLineStampFormat = "%H:%M:%S.%f";
constexpr const char* kLogDir = "logs";
// Monotonic start reading, for an elapsed time that holds across clock changes.
constexpr const char* kStartClock = "_start_monotonic_ns";

py::object now() { return py::module_::import("datetime").attr("datetime").attr("now")(); }
py::object monotonic_ns() { return py::module_::import("time").attr("monotonic_ns")(); }

// Creates `path` with its missing parents; a directory made meanwhile by
// another process starting at the same moment is no error.
void make_dirs(const py::object& path) {
  py::module_ os = py::module_::import("os");
  os.attr("makedirs")(path, "exist_ok"_a = true);
}

// Text <-> bytes that survive names the file system could not decode.
std::string text_bytes(const py::handle& text) {
  return py::reinterpret_borrow<py::str>(text).attr("encode")("utf-8", "surrogateescape").cast<std::string>();
}

py::str bytes_text(const std::string& bytes) { return py::bytes(bytes).attr("decode")("utf-8", "surrogateescape"); }

bool path_exists(const py::object& path) {
  return py::module_::import("os").attr("path").attr("exists")(path).cast<bool>();
}

void journal_init(py::object self, py::object logfile) {
  py::object start = now();
  self.attr(kStartClock) = monotonic_ns();
  self.attr("init_timestamp") = start;
  self.attr("init_timestamp_str") = start.attr("strftime")(kStartNameFormat);

  py::object argv0 = py::module_::import("sys").attr("argv")[py::int_(0)];
  const py::str script(bytes_text(eyeplot::script_name_from_argv0(text_bytes(py::str(argv0)))));
  self.attr("script_name") = script;

  py::object file;
  if (logfile.equal(py::none())) {
    py::str dir(kLogDir);
    if (!path_exists(dir)) make_dirs(dir);
    py::str logname(
        bytes_text(eyeplot::default_log_name(self.attr("init_timestamp_str").cast<std::string>(), text_bytes(script))));
    self.attr("logname") = logname;
    py::object path = py::module_::import("os").attr("path").attr("join")(dir, logname);
    file = pyclass::builtin("open")(path, "w");
  } else {
    py::object dir = py::module_::import("os").attr("path").attr("dirname")(logfile);
    if (pyclass::truthy(dir) && !path_exists(dir)) make_dirs(dir);
    file = pyclass::builtin("open")(logfile, "a+");
  }
  self.attr("file") = file;
  file.attr("write")(script + py::str("\n"));
  file.attr("write")(py::str(start) + py::str("\n"));
  self.attr("stdout") = py::module_::import("sys").attr("stdout");
}

void journal_enter(py::object self) { py::module_::import("sys").attr("stdout") = self; }

void journal_write(py::object self, py::object data) {
  py::object file = self.attr("file");
  if (py::isinstance<py::str>(data)) {
    const std::string text = text_bytes(data);
    if (text.find('\n') != std::string::npos) {
      const std::string stamp = now().attr("strftime")(kLineStampFormat).cast<std::string>();
      file.attr("write")(bytes_text(eyeplot::stamp_newlines(text, stamp)));
    } else {
      file.attr("write")(data);
    }
  } else {
    // Not text: the file refuses it with the interpreter's own error.
    file.attr("write")(data);
  }
  self.attr("stdout").attr("write")(data);
}

void journal_flush(py::object self) {
  self.attr("file").attr("flush")();
  self.attr("stdout").attr("flush")();
}

void journal_exit(py::object self, py::object exc_type, py::object exc_value, py::object tb) {
  py::module_::import("sys").attr("stdout") = self.attr("stdout");
  py::object file = self.attr("file");
  if (!exc_type.is_none()) {
    py::object lines = py::module_::import("traceback").attr("format_exception")(exc_type, exc_value, tb);
    file.attr("write")(py::str("").attr("join")(lines));
  }
  py::object end = now();
  py::object end_clock = monotonic_ns();
  self.attr("exit_timestamp") = end;
  self.attr("exit_timestamp_str") = now().attr("strftime")(kEndFormat);
  file.attr("write")(py::str("\n\n") + py::str(self.attr("exit_timestamp_str")) + py::str("\n"));
  py::object elapsed_us = (end_clock - self.attr(kStartClock)).attr("__floordiv__")(1000);
  py::object elapsed = py::module_::import("datetime").attr("timedelta")("microseconds"_a = elapsed_us);
  file.attr("write")(py::str(elapsed) + py::str("\n"));
  file.attr("close")();
}

}  // namespace

PYBIND11_MODULE(runjournal, m) {
  m.doc() = "A journal of a script's console: standard output teed into a time-stamped log.";

  py::object cls =
      pyclass::make_class("runjournal", "RunJournal",
                          "Context manager: while its block runs, standard output also goes to a log file\n"
                          "that stamps every new line with the time of day.");
  pyclass::add_method(cls, "__init__", nullptr, &journal_init, py::arg("logfile") = py::none());
  pyclass::add_method(cls, "__enter__", nullptr, &journal_enter);
  pyclass::add_method(cls, "write", nullptr, &journal_write, py::arg("data"));
  pyclass::add_method(cls, "flush", nullptr, &journal_flush);
  pyclass::add_method(cls, "__exit__", nullptr, &journal_exit, py::arg("exc_type"), py::arg("exc_value"),
                      py::arg("tb"));
  m.attr("RunJournal") = cls;
}
