// Lines of the register table (save_contents), the names list (get_names) and
// the dictionary source file (save_dictionary). Numbers come in as machine
// integers or, for the binding's big values, as ready-made texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace csrmap {

// The interpreter's hex(): "0x1f", "0x0", "-0x5".
std::string py_hex(std::int64_t v);
// "{:04x}": at least four digits, zero-padded after the sign ("-005").
std::string hex04(std::int64_t v);
// "{0:{fill}{width}b}" with fill "0": base-2 digits zero-padded to `width`
// (a minus sign counts toward it, as with "08b"); never cut. width >= 0.
std::string int2bin(std::int64_t v, std::size_t width);

inline constexpr std::string_view kTableHeader = "Address,Mask,Label,Value(hex),Value(dec),Value(bin)\n";
// "0x{addr},0x{mask},{label},0x{value},{dec},b'{bin}'\n" from the formatted pieces.
std::string table_row(std::string_view addr04, std::string_view mask04, std::string_view label,
                      std::string_view value04, std::string_view value_dec, std::string_view bin);
std::string table_row(std::int64_t address, std::int64_t mask, std::string_view label, std::int64_t value,
                      std::size_t wordsize);

// "0x{addr},0x{mask},\"name\"\n"
std::string names_row(std::string_view addr04, std::string_view mask04, std::string_view name);

// The options a register carries into its entry line.
struct EntryOptions {
  std::optional<std::string> rd_op;
  std::optional<std::string> wr_op;
  // STEP(...) or ENUM(...) text. A type of any other kind has no text and
  // leaves the piece out, so that the entry stays valid Python.
  std::optional<std::string> type_text;
};
// "STEP(" a "," b "," c ")"
std::string step_type_text(std::string_view a, std::string_view b, std::string_view c);
// "ENUM" + the enum's text form with its braces turned into parentheses (of a
// text enclosed in braces, only the enclosing pair).
std::string enum_type_text(std::string_view enum_text);

// "{dictname} = {\n"
std::string dict_opening(std::string_view dictname);
inline constexpr std::string_view kDictClosing = "}\n\n";
inline constexpr std::string_view kDictRemainingBits = "## Adding remaining bits\n";
// "\t'name'\t: Register(addr,mask,lsb[, rd_op = "..."][, wr_op = "..."][, type = "..."]),\n"
// with the name and every option text written as escaped string literals.
std::string dict_entry_line(std::string_view name, std::string_view addr_hex, std::string_view mask_hex,
                            std::string_view lsb_text, const EntryOptions& options);
// "{dictname}['name'].add_bits(addr,mask,lsb)\n"
std::string dict_add_bits_line(std::string_view dictname, std::string_view name, std::string_view addr_hex,
                               std::string_view mask_hex, std::string_view lsb_text);

}  // namespace csrmap
