// Simulated PHY board: the stand-in for the outside board driver that the
// register file binds to (writereg(address, data) / readreg(address)).
//
// The board holds one 16-bit word per address of the built-in PHY map
// (phymap::PhyMap), starting from the map's reset values. Bits of read-only
// fields (and bits no field covers) ignore driver writes. Addresses outside the
// map are plain read/write words starting at 0, unless the board is strict, in
// which case any access to them fails.
//
// Every driver access can be recorded in a trace, faults can be injected
// (fail the Nth access from now, or every access to an address), and the
// board can be switched into a no-read-back mode in which reads return a
// fixed value (a board whose read-back is not implemented).
//
// ---------------------------------------------------------------------------
// Extension point: behaviour models.
//
// A behavioural model (for instance a PHY model with a statistics block, a DAC
// port, a phase mixer and an eye) derives from eyeboard::Behaviour and is
// plugged into a Board at construction:
//
//   class MyModel : public eyeboard::Behaviour {
//       void on_reset(eyeboard::Words& w) override { ... }
//       void on_read(eyeboard::Words& w, std::uint32_t a, std::uint16_t& v) override { ... }
//       void on_write(eyeboard::Words& w, std::uint32_t a, std::uint16_t data,
//                     std::uint16_t stored) override { ... }
//   };
//   eyeboard::Board board(std::make_shared<MyModel>());
//
// The hooks run while the board holds its lock; they must use the Words they
// are given (get/set ignore access kinds and record nothing) and never call
// back into the Board. Faults are checked before any hook runs; a hook may
// throw eyeboard::BoardFault to fail an access itself.
//
// Python: the module `eyeboard` offers `eyeboard.Board(model=None, strict=False)`.
// `model` is None, a capsule named "eyeboard.Behaviour" holding a
// `std::shared_ptr<eyeboard::Behaviour>*` (see make_behaviour_capsule below), or
// any object whose attribute `__eyeboard_behaviour__` is such a capsule. So a
// model module (e.g. platform/phymodel) builds its C++ model, hands
// `eyeboard::make_behaviour_capsule(model)` to Python, and
// `eyeboard.Board(model=that)` is an ordinary eyeboard.Board with the model
// plugged in. Python front methods: writereg, readreg, trace, clear_trace,
// tracing, fail_on_access, fail_on_address, clear_faults, no_readback,
// readback_value, peek, poke, reset, access_count, known, strict.
// ---------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace eyeboard {

// An injected or model-raised failure of one driver access. Visible across
// shared objects, so a model module can throw it into the board's front.
class __attribute__((visibility("default"))) BoardFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The board's word store, as behaviour models see it.
class Words {
 public:
  // The stored word (0 for an address never written outside the map).
  std::uint16_t get(std::uint32_t address) const;
  // Stores a word regardless of access kinds (status bits, counters...).
  void set(std::uint32_t address, std::uint16_t value);
  // Writes like the driver does: only the writable bits change.
  void write_masked(std::uint32_t address, std::uint16_t value);
  bool in_map(std::uint32_t address) const;
  // Bits that driver writes may change (0xffff outside the map).
  std::uint16_t writable_mask(std::uint32_t address) const;
  void reset();  // every map word back to its reset value, all other words dropped

 private:
  std::map<std::uint32_t, std::uint16_t> extra_;
  mutable std::vector<std::uint16_t> words_;  // one per map register, by register index
  friend class Board;
};

class Board;

class Behaviour {
 public:
  virtual ~Behaviour() = default;
  // After construction of the board and after every Board::reset().
  virtual void on_reset(Words& words) { (void)words; }
  // Before a driver read returns `value` (the stored word); may change it.
  virtual void on_read(Words& words, std::uint32_t address, std::uint16_t& value) {
    (void)words;
    (void)address;
    (void)value;
  }
  // After a driver write was merged into the stored word (`stored` is the result).
  virtual void on_write(Words& words, std::uint32_t address, std::uint16_t data, std::uint16_t stored) {
    (void)words;
    (void)address;
    (void)data;
    (void)stored;
  }
};

struct Access {
  char kind;  // 'R' or 'W'
  std::uint32_t address;
  std::uint16_t data;  // value returned or written
  bool operator==(const Access&) const = default;
};

class Board {
 public:
  explicit Board(std::shared_ptr<Behaviour> behaviour = nullptr, bool strict = false);

  // Driver accesses (counted, traced, subject to faults).
  void writereg(std::uint32_t address, std::uint16_t data);
  std::uint16_t readreg(std::uint32_t address);

  // Direct word access for tests and set-up: no trace, no faults, no hooks.
  std::uint16_t peek(std::uint32_t address) const;
  void poke(std::uint32_t address, std::uint16_t value);
  bool known(std::uint32_t address) const;
  void reset();

  // Trace of driver accesses, in order (recording on by default).
  std::vector<Access> trace() const;
  void clear_trace();
  void set_tracing(bool on);
  bool tracing() const;
  std::uint64_t access_count() const;

  // Faults: the nth driver access from now (1 = the next one) fails once;
  // every access to `address` of the given kinds ("R", "W" or "RW") fails
  // until cleared.
  void fail_on_access(std::uint64_t nth, std::string message);
  void fail_on_address(std::uint32_t address, std::string kinds, std::string message);
  void clear_faults();

  // No-read-back mode: driver reads return `readback_value` and touch nothing.
  void set_no_readback(bool on);
  bool no_readback() const;
  void set_readback_value(std::uint16_t value);
  std::uint16_t readback_value() const;

  bool strict() const { return strict_; }
  Behaviour* behaviour() const { return behaviour_.get(); }

 private:
  void check_faults(char kind, std::uint32_t address);  // lock held

  mutable std::mutex mu_;
  std::shared_ptr<Behaviour> behaviour_;
  bool strict_;
  Words words_;
  std::vector<Access> trace_;
  bool tracing_ = true;
  std::uint64_t count_ = 0;
  std::optional<std::pair<std::uint64_t, std::string>> nth_fault_;
  struct AddressFault {
    std::string kinds;
    std::string message;
  };
  std::map<std::uint32_t, AddressFault> address_faults_;
  bool no_readback_ = false;
  std::uint16_t readback_value_ = 0;
};

// Name of the capsule that carries a behaviour into the Python front.
inline constexpr const char* kBehaviourCapsuleName = "eyeboard.Behaviour";

}  // namespace eyeboard

#ifdef PYBIND11_VERSION_MAJOR
namespace eyeboard {
// Wraps a behaviour for eyeboard.Board(model=...). Include pybind11 first.
inline pybind11::capsule make_behaviour_capsule(std::shared_ptr<Behaviour> behaviour) {
  auto* holder = new std::shared_ptr<Behaviour>(std::move(behaviour));
  return pybind11::capsule(holder, kBehaviourCapsuleName, [](PyObject* cap) {
    delete static_cast<std::shared_ptr<Behaviour>*>(PyCapsule_GetPointer(cap, kBehaviourCapsuleName));
  });
}
}  // namespace eyeboard
#endif
