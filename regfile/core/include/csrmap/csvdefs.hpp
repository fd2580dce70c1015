// Row and cell logic of the CSV register-definition files read by
// CsrMap.load_csv: the register rows of the first section (address, bit cells,
// description), the section marker, and the option rows of the second section.
//
// Text is UTF-8. Where the file format leans on the interpreter's regular
// expressions, the matching here follows them exactly: "\w" and "\d" are the
// Unicode classes (asked of a UnicodeClasses hook for code points above ASCII),
// "." stops at a line feed, and lengths count code points, not bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csrmap/lineparse.hpp"

namespace csrmap {

// Character classes for code points >= 0x80. The binding plugs in the
// interpreter's own tables; the default knows ASCII only.
struct UnicodeClasses {
  bool (*is_word)(char32_t) = nullptr;  // alphanumeric in the Unicode sense
  int (*decimal)(char32_t) = nullptr;   // decimal digit value, -1 when none
};

// Number of code points.
std::size_t utf8_length(std::string_view text);

// One bit cell read with the pattern (\w+)(?:\[(\d+):?(\d+)?\])? searched
// anywhere in the cell; the first match counts.
struct CellMatch {
  std::string name;                  // group 1
  std::optional<std::string> upper;  // group 2, digits normalised to ASCII
  std::optional<std::string> lower;  // group 3, digits normalised to ASCII
};
std::optional<CellMatch> match_cell(std::string_view cell, const UnicodeClasses& uc = {});

// One piece of a register inside a row: `count` word bits from bit `top`
// downward (mask = ((1 << count) - 1) << (top + 1 - count)), carrying the
// register's value bits from `index` upward. `index` is a decimal text, as it
// may exceed any machine integer.
struct Piece {
  std::string name;
  std::size_t top = 0;
  std::size_t count = 0;
  std::string index;
};

// Result of reading one line of the first section.
struct RegisterRow {
  enum class Kind { skip, marker, registers };
  Kind kind = Kind::skip;
  std::string address;        // the address text (without the quotes of a quoted cell)
  int base = 10;              // 16 for "0x...", 8 for another "0...", else 10
  std::size_t width = 0;      // N: bit cells of the row (cells minus 2)
  std::string description;    // the last cell, line end included
  std::vector<Piece> pieces;  // in cell order; RESERVED and empty pieces left out
  // A row whose only cell after the address holds a word: there is no bit
  // cell at all, so nothing can be placed (the load fails on it).
  bool no_bit_cells = false;
  // Why the row asks for more than a register can carry (more than
  // kRegisterBits bit cells, or register bits beyond them); empty when it
  // does not. A refused row has no pieces.
  std::string refused;
};

// Splits a register row at `sep` (non-empty). A cell that begins with a
// double quote is read to its closing quote first ("" inside it is a quote),
// as a spreadsheet writes a cell that holds the separator (a description
// with a comma), then on to the next separator; a quote without its closing
// one is plain text. Cells keep their text as read, quotes included.
std::vector<std::string_view> split_row_cells(std::string_view line, std::string_view sep);

// The text of a cell as a spreadsheet reads it: a cell that begins with a
// double quote gives what stands between it and its closing quote ("" being
// one quote), then whatever follows that; any other cell, or one whose quote
// is never closed, is its text as it stands. A program told to quote every
// text cell writes "0x10" and "[OPTIONS]" so.
std::string unquoted_cell(std::string_view cell);

// The first line of a file without the UTF-8 byte-order mark a spreadsheet
// writes before it (the mark belongs to the encoding, not to the text).
std::string_view without_byte_order_mark(std::string_view first_line);

// Reads one line of the first section, split at `sep` (non-empty) by
// split_row_cells. The first cell is read through unquoted_cell: a quoted
// address or marker is its text.
//  - fewer than 3 code points, fewer than 2 cells or an empty address: skip;
//  - a first cell that reads "[OPTIONS]" in upper case: marker;
//  - otherwise the register row: the N bit cells fill the word from bit N-1
//    down to bit 0 in cell order (empty cells and cells without a word take no
//    position). The description cell is text and is never read as a bit cell.
//    A row beyond a register's bits is returned with `refused` set.
RegisterRow read_register_row(std::string_view line, std::string_view sep, const UnicodeClasses& uc = {});

// True when `cell` in upper case (the interpreter's str.upper) is "[OPTIONS]".
bool is_options_marker(std::string_view cell);

// Result of reading one line of the second section.
struct OptionRow {
  std::string cleaned;  // trailing line feeds, then trailing commas removed, double quotes dropped
  bool matched = false;
  std::string name;                   // register name ([a-zA-Z0-9_]+)
  std::optional<std::string> option;  // option word, absent when none stands before "="
  std::string argument;               // the rest of the row, trailing spaces kept
};
// Cleans the row and searches it with ([a-zA-Z0-9_]+)[,\.](\w+)* *= *(.*).
OptionRow read_option_row(std::string_view line, const UnicodeClasses& uc = {});

// "_ATP_" in any letter case.
bool is_automation_name(std::string_view name);

}  // namespace csrmap
