// Register access by name on the simulated board, for the tests that run the
// engine against the PHY model: names looked up in the built-in map, field
// read-modify-write on 16-bit words, every access counted. `Io` is the port
// the engine expects (ScopeIo or BringupIo); the test adds the rest.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "eyeboard/board.hpp"
#include "eyescope/num.hpp"
#include "phymap/phymap.hpp"

namespace eyescope_test {

template <class Io>
class BoardAccess : public Io {
 public:
  explicit BoardAccess(eyeboard::Board& b) : board_(b) {}

  void write(const std::string& name, const eyescope::Num& value) override {
    auto e = entry(name);
    const auto v = static_cast<unsigned>(value.int_value());
    std::uint16_t w = e.mask == 0xFFFF ? 0 : board_.readreg(e.address);
    board_.writereg(e.address, static_cast<std::uint16_t>((w & ~e.mask) | ((v << e.lsb) & e.mask)));
    ++accesses;
  }
  eyescope::Num read(const std::string& name) override {
    auto e = entry(name);
    ++accesses;
    return eyescope::Num::of((board_.readreg(e.address) & e.mask) >> e.lsb);
  }
  bool cancel_requested() override { return false; }
  bool trace_enabled() override { return false; }

  int accesses = 0;

 private:
  static phymap::MapEntry entry(const std::string& name) {
    auto e = phymap::PhyMap::builtin().find(name);
    if (!e) throw std::logic_error("no register " + name);
    return *e;
  }
  eyeboard::Board& board_;
};

}  // namespace eyescope_test
