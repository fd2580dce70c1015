// Pieces of the description-line parser that need no interpreter: whitespace
// normalisation, cell splitting, the four names of a line, number reading and
// the field mask. The Python binding drives these and falls back to the
// interpreter's own int() for every number text outside the plain forms, so
// unusual inputs fail (or succeed) exactly as int() decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace csrmap {

// The widest register the outside register class carries: value bits 0 to
// 1023, word bits no higher (it shifts a value no further). A bit range, a row
// of bit cells or a piece beyond it addresses nothing a register can hold, and
// would only build masks of any size.
inline constexpr std::size_t kRegisterBits = 1024;

// Decodes one UTF-8 sequence at text[i] into cp; returns its length (1 for a
// stray or cut byte, which decodes as U+FFFD).
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& cp);

// True for the code points that Python's str.isspace() accepts.
bool is_py_space(char32_t c);

// Replaces every run of whitespace (by is_py_space) in UTF-8 text by one blank.
std::string normalize_whitespace(std::string_view utf8);

// normalize_whitespace followed by splitting at " ", in one pass over ASCII
// text, with cells pointing into `text`. Returns false (cells left undefined) for
// text with non-ASCII bytes, which must take the general road.
bool split_at_whitespace(std::string_view text, std::vector<std::string_view>& cells);

// Splits at every occurrence of sep (non-empty); empty cells remain.
std::vector<std::string_view> split_cells(std::string_view text, std::string_view sep);
// The same into a caller's vector (cleared first), to reuse its storage.
void split_cells(std::string_view text, std::string_view sep, std::vector<std::string_view>& cells);

// The four names of a line, from its first cell.
struct LineNames {
  std::string reg_us;     // register, "_" form ("" when cell 1 has no ".")
  std::string reg_dot;    // register, dotted form
  std::string field_us;   // field, "_" form
  std::string field_dot;  // field, dotted form (cell 1 itself)
};
// Forms the names and cuts each at its first occurrence of sep (when non-empty).
LineNames line_names(std::string_view cell1, std::string_view sep);

// Base of an address cell: 16 for "0x...", 8 for another "0...", else 10.
int address_base(std::string_view cell);

// Reads plain digits (ASCII, no sign, no blanks, no underscores; base 16 may
// carry the "0x" prefix) into a value below 2^62. Anything else gives nullopt,
// and the caller must use the interpreter's int() for the final word.
std::optional<std::int64_t> parse_plain_int(std::string_view text, int base);

// ((1 << (msb - lsb + 1)) - 1) << lsb for 0 <= lsb, lsb <= msb + 1, msb < 63;
// nullopt outside that range (the caller then works with big numbers).
std::optional<std::uint64_t> field_mask(std::int64_t msb, std::int64_t lsb);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// Decodes standard base64; nullopt on a malformed text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace csrmap
