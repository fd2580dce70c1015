/*
 * Expands the compact register table into the PhyMap the header describes. The constructor walks
 * kRows group by group and repeats each group's register and field rows once per lane letter,
 * shifted by that lane's address offset. It then writes the description line of every field the
 * group added. Last, it indexes every register and field under both name forms, and every register
 * by address. MapEntry and by_address_ hold pointers and indices into fields_ and registers_, so
 * indexing waits until both vectors have stopped growing.
 */
#include "phymap/phymap.hpp"

#include <cstdio>
#include <stdexcept>

namespace phymap {
namespace {

enum Separator { kBlanks, kTabs };

enum class Kind : std::uint8_t { Group, Reg, Field, Note };

struct Row {
  Kind kind;
  const char* text;   // family / register / field name / note text
  const char* lanes;  // group: lanes in line order
  unsigned a;         // group: separator; reg: lane-0 address; field: msb; note: lane
  unsigned b;         // reg: access; field: lsb
  unsigned c;         // field: reset
  unsigned d;         // field: lanes-present mask
};

constexpr unsigned CSR_R = 0;
constexpr unsigned CSR_RW = 1;
constexpr unsigned CSR_BLANKS = kBlanks;
constexpr unsigned CSR_TABS = kTabs;

// Each macro turns one phymap.inc entry into a Row followed by a comma, so including the file
// fills kRows in table order.
#define CSR_GROUP(family, lanes, sep) Row{Kind::Group, family, lanes, sep, 0, 0, 0},
#define CSR_REG(name, addr, access) Row{Kind::Reg, name, nullptr, addr, access, 0, 0},
#define CSR_FIELD(name, msb, lsb, reset, present) Row{Kind::Field, name, nullptr, msb, lsb, reset, present},
#define CSR_NOTE(lane, text) Row{Kind::Note, text, nullptr, lane, 0, 0, 0},
constexpr Row kRows[] = {
#include "phymap.inc"
};
#undef CSR_GROUP
#undef CSR_REG
#undef CSR_FIELD
#undef CSR_NOTE

// Appends a column and pads with blanks to the next multiple of eight.
void tab_to_blanks(std::string& line, std::string_view column) {
  line.append(column);
  // Padding is always at least one blank: a 13-character line gets 3 blanks to reach 16, and a
  // 16-character line gets 8 to reach 24.
  const std::size_t pad = 8 - line.size() % 8;
  line.append(pad, ' ');
}

std::string hex4_lower(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string hex4_upper(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

}  // namespace

PhyMap::PhyMap() {
  constexpr std::size_t n = sizeof kRows / sizeof kRows[0];
  std::size_t i = 0;
  while (i < n) {
    const Row& group = kRows[i];
    if (group.kind != Kind::Group) throw std::logic_error("phymap: table does not start with a group");
    // A group's rows run until the next Group row or the end of the table.
    std::size_t end = i + 1;
    while (end < n && kRows[end].kind != Kind::Group) ++end;
    for (const char* lane = group.lanes; *lane; ++lane) {
      const bool x = *lane == 'X';
      // Lane letters are digits or 'X'. 'X' counts as lane 4 for the presence mask and for note
      // lanes, and lies 0x4000 above lane 0, while lane 2 lies 0x400 above it.
      const unsigned lane_no = x ? 4 : static_cast<unsigned>(*lane - '0');
      const std::uint32_t offset = x ? 0x4000 : 0x200 * lane_no;
      const std::string instance = std::string(group.text) + *lane;
      MapRegister* reg = nullptr;
      MapField* last_field = nullptr;
      for (std::size_t k = i + 1; k < end; ++k) {
        const Row& row = kRows[k];
        if (row.kind == Kind::Reg) {
          registers_.push_back(MapRegister{});
          reg = &registers_.back();
          reg->name = instance + "." + row.text;
          reg->address = row.a + offset;
          reg->access = row.b == CSR_R ? Access::R : Access::RW;
          reg->first_field = fields_.size();
          last_field = nullptr;
        } else if (row.kind == Kind::Field) {
          // A field absent from this lane is skipped. Clearing last_field makes a note that
          // follows it be dropped rather than attached to the previous field.
          if (!(row.d & (1u << lane_no))) {
            last_field = nullptr;
            continue;
          }
          MapField f;
          f.name = reg->name + "." + row.text;
          f.register_name = reg->name;
          f.address = reg->address;
          f.msb = row.a;
          f.lsb = row.b;
          // Example: msb 15, lsb 15 gives ((1<<1)-1)<<15 = 0x8000; msb 3, lsb 0 gives 0x000f.
          f.mask = static_cast<std::uint16_t>(((1u << (row.a - row.b + 1)) - 1) << row.b);
          f.reset = static_cast<std::uint16_t>(row.c);
          // Fields named RESERVED_... are read-only, as is every field of a read-only register;
          // only RW fields add their bits to writable_mask.
          const bool reserved = std::string_view(row.text).substr(0, 9) == "RESERVED_";
          f.access = (reg->access == Access::R || reserved) ? Access::R : Access::RW;
          f.register_index = registers_.size() - 1;
          reg->field_count++;
          reg->field_mask |= f.mask;
          // The mask drops reset bits wider than the field, so reset 0x3 in a one-bit field at bit
          // 4 adds only 0x0010.
          reg->reset_word |= static_cast<std::uint16_t>((f.reset << f.lsb) & f.mask);
          if (f.access == Access::RW) reg->writable_mask |= f.mask;
          fields_.push_back(std::move(f));
          last_field = &fields_.back();
        } else if (row.kind == Kind::Note) {
          if (last_field && row.a == lane_no) last_field->comment = row.text;
        }
      }
    }
    // Lines take their separator from the group.
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      // Fields from earlier groups already carry their line, so only the ones this group added are
      // written, in this group's separator style.
      if (!fields_[f].line.empty()) continue;
      MapField& fld = fields_[f];
      const std::string range = std::to_string(fld.msb) + ":" + std::to_string(fld.lsb);
      const std::string access = fld.access == Access::R ? "R" : "RW";
      std::string& line = fld.line;
      if (group.a == kBlanks) {
        tab_to_blanks(line, fld.name);
        tab_to_blanks(line, range);
        tab_to_blanks(line, hex4_lower(fld.address));
        tab_to_blanks(line, fld.register_name);
        tab_to_blanks(line, hex4_upper(fld.reset));
        line += access;
        if (!fld.comment.empty()) {
          line.push_back(' ');
          line += fld.comment;
        }
      } else {
        line = fld.name + "\t" + range + "\t" + hex4_lower(fld.address) + "\t" + fld.register_name + "\t" +
               hex4_upper(fld.reset) + "\t" + access;
        if (!fld.comment.empty()) line += "\t" + fld.comment;
      }
      line.push_back('\n');
    }
    i = end;
  }
  for (std::size_t r = 0; r < registers_.size(); ++r) {
    const MapRegister& reg = registers_[r];
    MapEntry e;
    e.is_register = true;
    e.reg = &reg;
    e.address = reg.address;
    e.mask = 0xffff;
    e.lsb = 0;
    e.access = reg.access;
    e.reset = reg.reset_word;
    // emplace keeps the first entry for a name, and registers are inserted before fields, so a
    // field sharing a register's name never replaces it; by_address_ likewise keeps the first
    // register at an address.
    names_.emplace(reg.name, e);
    names_.emplace(underscore_form(reg.name), e);
    by_address_.emplace(reg.address, r);
  }
  for (const MapField& f : fields_) {
    MapEntry e;
    e.is_register = false;
    e.reg = &registers_[f.register_index];
    e.field = &f;
    e.address = f.address;
    e.mask = f.mask;
    e.lsb = f.lsb;
    e.access = f.access;
    e.reset = f.reset;
    names_.emplace(f.name, e);
    names_.emplace(underscore_form(f.name), e);
  }
}

const PhyMap& PhyMap::builtin() {
  // The function-local static is built once, even under concurrent first calls; a table error
  // thrown by the constructor reaches the caller.
  static const PhyMap map;
  return map;
}

std::optional<MapEntry> PhyMap::find(std::string_view name) const {
  // Both name forms are stored as keys, so one hash look-up serves either form.
  const auto it = names_.find(std::string(name));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::string underscore_form(std::string_view dotted) {
  std::string out(dotted);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

const MapRegister* PhyMap::register_at(std::uint32_t address) const {
  const auto it = by_address_.find(address);
  return it == by_address_.end() ? nullptr : &registers_[it->second];
}

}  // namespace phymap
