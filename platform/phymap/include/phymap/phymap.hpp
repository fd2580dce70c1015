// Built-in register map of the eye-scope PHY: the PHY's own interface, shared
// by the register-file engine and the stand-ins that simulate the PHY.
//
// The map is kept in the repository as a compact table (phymap.inc: groups of
// registers with their fields) and expanded here, once per process, into the
// 1,044 description lines, one per bit field, of 377 16-bit registers over the
// four lanes and the X instance of the families "LANE", "RAWLANE" and
// "RAWLANEAON".
//
// Names: instance ("LANE0".."LANE3", "LANEX", "RAWLANE0".., "RAWLANEAON0"..),
// register and field, joined by "." (dotted form) or "_" ("_" form). Both forms
// are accepted by PhyMap::find(). Addresses: lane n lies at the lane-0 address
// + 0x200 * n, the X instance at the lane-0 address + 0x4000.
//
// Typical use (C++):
//
//   const phymap::PhyMap& map = phymap::PhyMap::builtin();
//   if (auto hit = map.find("LANE0_RX_STAT_LD_VAL_1_SC1_START")) {
//       hit->address;   // 0x1100
//       hit->mask;      // 0x8000 (bits within the 16-bit word)
//       hit->lsb;       // 15  (value = (word & mask) >> lsb)
//       hit->access;    // Access::RW
//       hit->reset;     // field reset value, not shifted
//   }
//   map.register_at(0x1100)->reset_word;     // reset value of the whole word
//   map.register_at(0x1100)->writable_mask;  // bits of RW fields
//   map.fields()[0].line;                    // the first description line
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace phymap {

enum class Access : std::uint8_t { R, RW };

// One description line: one bit field of one register.
struct MapField {
  std::string name;           // dotted: INSTANCE.REGISTER.FIELD
  std::string register_name;  // dotted: INSTANCE.REGISTER
  std::uint32_t address = 0;
  unsigned msb = 0;
  unsigned lsb = 0;
  std::uint16_t mask = 0;   // bits msb..lsb set
  std::uint16_t reset = 0;  // the field's own reset value (not shifted)
  Access access = Access::RW;
  std::string comment;             // comment column, usually empty
  std::string line;                // the full description line, ending with "\n"
  std::size_t register_index = 0;  // into PhyMap::registers()
};

// One register: the fields of one address, consecutive in the map.
struct MapRegister {
  std::string name;  // dotted: INSTANCE.REGISTER
  std::uint32_t address = 0;
  Access access = Access::RW;       // R: every field read-only
  std::uint16_t reset_word = 0;     // reset values of all fields, placed at their bits
  std::uint16_t field_mask = 0;     // bits covered by some field
  std::uint16_t writable_mask = 0;  // bits of "RW" fields
  std::size_t first_field = 0;      // index into PhyMap::fields()
  std::size_t field_count = 0;
};

// Result of a name look-up: a whole register (mask 0xffff, lsb 0) or a field.
struct MapEntry {
  bool is_register = false;
  const MapRegister* reg = nullptr;
  const MapField* field = nullptr;  // null for a whole register
  std::uint32_t address = 0;
  std::uint16_t mask = 0;
  unsigned lsb = 0;
  Access access = Access::RW;
  std::uint16_t reset = 0;  // field value, or the reset word of a register
};

class PhyMap {
 public:
  // The built-in map, expanded on first use (thread-safe).
  static const PhyMap& builtin();

  const std::vector<MapField>& fields() const { return fields_; }           // 1,044, map order
  const std::vector<MapRegister>& registers() const { return registers_; }  // 377, map order

  // Look up a register or field by its dotted or "_" name.
  std::optional<MapEntry> find(std::string_view name) const;
  // The register at an address, or null.
  const MapRegister* register_at(std::uint32_t address) const;

 private:
  PhyMap();
  std::vector<MapField> fields_;
  std::vector<MapRegister> registers_;
  std::unordered_map<std::string, MapEntry> names_;
  std::unordered_map<std::uint32_t, std::size_t> by_address_;
};

// The "_" form of a dotted name: every "." replaced by "_".
std::string underscore_form(std::string_view dotted);

}  // namespace phymap
