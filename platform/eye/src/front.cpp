// Python front of the simulated PHY board: eyeboard.Board.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "eyeboard/board.hpp"
#include "pyclass/interp.hpp"

namespace py = pybind11;
using eyeboard::Board;

namespace {

// Accepts any object with __index__. A value outside the long long range sets an error, which is
// cleared so that it surfaces as the ValueError below. -1 converts without error but fails the
// range check, so it raises ValueError as well.
std::uint32_t to_address(const py::handle& address) {
  const py::int_ v = pyclass::steal<py::int_>(PyNumber_Index(address.ptr()));
  const long long a = PyLong_AsLongLong(v.ptr());
  if (a == -1 && PyErr_Occurred())
    PyErr_Clear();
  else if (a >= 0 && a <= 0xffffffffLL)
    return static_cast<std::uint32_t>(a);
  throw py::value_error("address " + py::str(address).cast<std::string>() + " is outside 0..0xffffffff");
}

// Same conversion as to_address but limited to 0..0xffff; 0x10000 raises ValueError.
std::uint16_t to_word(const py::handle& data) {
  const py::int_ v = pyclass::steal<py::int_>(PyNumber_Index(data.ptr()));
  const long long d = PyLong_AsLongLong(v.ptr());
  if (d == -1 && PyErr_Occurred())
    PyErr_Clear();
  else if (d >= 0 && d <= 0xffff)
    return static_cast<std::uint16_t>(d);
  throw py::value_error("data " + py::str(data).cast<std::string>() + " does not fit a 16-bit word");
}

// An exact capsule is used as is; any other object must carry the capsule in
// __eyeboard_behaviour__.
std::shared_ptr<eyeboard::Behaviour> behaviour_of(const py::object& model) {
  if (model.is_none()) return nullptr;
  py::object cap = model;
  if (!PyCapsule_CheckExact(cap.ptr())) {
    if (!py::hasattr(model, "__eyeboard_behaviour__")) {
      throw py::type_error(
          "model must be None, an eyeboard behaviour capsule or an object "
          "with __eyeboard_behaviour__");
    }
    cap = model.attr("__eyeboard_behaviour__");
  }
  // PyCapsule_GetPointer checks the capsule name; on a mismatch it sets a Python error, which
  // error_already_set re-raises.
  void* p = PyCapsule_GetPointer(cap.ptr(), eyeboard::kBehaviourCapsuleName);
  if (!p) throw py::error_already_set();
  // The shared_ptr is copied, so the board shares ownership of the model with the capsule and
  // keeps it alive after the capsule is released.
  return *static_cast<std::shared_ptr<eyeboard::Behaviour>*>(p);
}

}  // namespace

PYBIND11_MODULE(eyeboard, m) {
  m.doc() = "Simulated PHY board: one 16-bit word per address of the built-in PHY map.";
  // Kept for the life of the process: a static object would drop its
  // reference after the interpreter is gone.
  static auto* fault = new py::exception<eyeboard::BoardFault>(m, "BoardFault", PyExc_RuntimeError);
  // BoardFault becomes the module's BoardFault, a subclass of RuntimeError, and
  // std::invalid_argument from fail_on_address becomes ValueError. Other exceptions escape this
  // translator and go on to pybind11's other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // A null exception_ptr is ignored.
      if (p) std::rethrow_exception(p);
    } catch (const eyeboard::BoardFault& e) {
      PyErr_SetString(fault->ptr(), e.what());
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  // The shared_ptr holder lets the Python object own the Board.
  py::class_<Board, std::shared_ptr<Board>>(
      m, "Board",
      "Board(model=None, strict=False)\n\n"
      "A simulated PHY board driver. writereg(address, data) and readreg(address)\n"
      "are the driver methods a register file binds to. `model` plugs a behaviour\n"
      "model in (capsule or object with __eyeboard_behaviour__). A strict board\n"
      "fails accesses to addresses outside the PHY map.")
      .def(py::init([](const py::object& model, bool strict) {
             // behaviour_of runs before construction, so a bad model raises before any board
             // exists.
             return std::make_shared<Board>(behaviour_of(model), strict);
           }),
           py::arg("model") = py::none(), py::arg("strict") = false)
      .def(
          "writereg",
          [](Board& b, const py::handle& address, const py::handle& data) {
            // Both arguments are converted before the call, so an out-of-range value is neither
            // counted nor traced and triggers no fault.
            b.writereg(to_address(address), to_word(data));
          },
          py::arg("address"), py::arg("data"), "Write one 16-bit word (read-only bits keep their value).")
      .def(
          "readreg", [](Board& b, const py::handle& address) { return b.readreg(to_address(address)); },
          py::arg("address"), "Read one 16-bit word.")
      .def(
          "peek", [](const Board& b, const py::handle& a) { return b.peek(to_address(a)); }, py::arg("address"),
          "The stored word, without trace, faults or model.")
      .def(
          "poke", [](Board& b, const py::handle& a, const py::handle& v) { b.poke(to_address(a), to_word(v)); },
          py::arg("address"), py::arg("value"), "Store a word regardless of access kinds; no trace.")
      .def(
          "known", [](const Board& b, const py::handle& a) { return b.known(to_address(a)); }, py::arg("address"))
      .def("reset", &Board::reset, "Every word back to its reset value.")
      .def_property_readonly(
          "trace",
          [](const Board& b) {
            // b.trace() returns a copy taken under the lock; each kind becomes a one-character
            // string.
            py::list out;
            for (const auto& a : b.trace()) out.append(py::make_tuple(std::string(1, a.kind), a.address, a.data));
            return out;
          },
          "Driver accesses so far: list of (\"R\" or \"W\", address, data).")
      .def("clear_trace", &Board::clear_trace)
      .def_property("tracing", &Board::tracing, &Board::set_tracing)
      .def_property_readonly("access_count", &Board::access_count)
      .def("fail_on_access", &Board::fail_on_access, py::arg("n"), py::arg("message") = "injected board fault",
           "Make the nth driver access from now (1 = the next) raise BoardFault once; 0 cancels.")
      .def(
          "fail_on_address",
          [](Board& b, const py::handle& a, std::string kinds, std::string message) {
            // The address is range-checked here; the kinds are checked by Board::fail_on_address.
            b.fail_on_address(to_address(a), std::move(kinds), std::move(message));
          },
          py::arg("address"), py::arg("kinds") = "RW", py::arg("message") = "injected board fault",
          "Make every driver access of the given kinds ('R', 'W', 'RW') to address raise BoardFault.")
      .def("clear_faults", &Board::clear_faults)
      .def_property("no_readback", &Board::no_readback, &Board::set_no_readback,
                    "When true, driver reads return readback_value and touch nothing.")
      .def_property("readback_value", &Board::readback_value,
                    [](Board& b, const py::handle& v) { b.set_readback_value(to_word(v)); })
      .def_property_readonly("strict", &Board::strict)
      .def_property_readonly("has_model", [](const Board& b) { return b.behaviour() != nullptr; });
}
