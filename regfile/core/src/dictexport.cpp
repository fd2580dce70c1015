/*
 * Formats register data as text lines: hex and binary number forms, comma-separated table and name
 * rows, type descriptions, and Python source that opens a dictionary, adds Register entries with
 * optional keyword arguments, and calls add_bits. The number helpers work on the magnitude of a
 * signed value and put any minus sign in front of the zero padding, so a negative value prints
 * like its positive one with a leading "-". Register names go through py_string_literal.
 */
#include "csrmap/dictexport.hpp"

#include "csrmap/contents.hpp"

namespace csrmap {

namespace {
// Lowercase digits are filled from the end of a 17-byte buffer, enough for 16 digits of a 64-bit
// value plus the terminator. The do-while makes 0 print as "0".
std::string hex_digits(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[17];
  int i = 16;
  buf[i] = '\0';
  do {
    buf[--i] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  return std::string(buf + i);
}

std::uint64_t magnitude(std::int64_t v) {
  // Negation is done in unsigned arithmetic, so INT64_MIN yields 2^63 rather than overflowing.
  return v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
}

// The width counts the sign: digits "5" with width 4 give "0005" when positive and "-005" when
// negative.
std::string pad_signed(bool negative, std::string digits, std::size_t width) {
  const std::size_t used = digits.size() + (negative ? 1 : 0);
  if (used < width) digits.insert(0, width - used, '0');
  if (negative) digits.insert(0, 1, '-');
  return digits;
}
}  // namespace

// For example, -255 gives "-0xff".
std::string py_hex(std::int64_t v) { return (v < 0 ? "-0x" : "0x") + hex_digits(magnitude(v)); }

std::string hex04(std::int64_t v) { return pad_signed(v < 0, hex_digits(magnitude(v)), 4); }

// Bits are gathered least significant first and then reversed; 5 with width 8 gives "00000101".
std::string int2bin(std::int64_t v, std::size_t width) {
  std::uint64_t m = magnitude(v);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + (m & 1)));
    m >>= 1;
  } while (m != 0);
  return pad_signed(v < 0, std::string(digits.rbegin(), digits.rend()), width);
}

// Produces e.g. "0x0010,0x00ff,LABEL,0x0005,5,b'00000101'\n" from already formatted parts.
std::string table_row(std::string_view addr04, std::string_view mask04, std::string_view label,
                      std::string_view value04, std::string_view value_dec, std::string_view bin) {
  std::string out;
  out.reserve(addr04.size() + mask04.size() + label.size() + value04.size() + value_dec.size() + bin.size() + 16);
  out.append("0x").append(addr04).append(",0x").append(mask04).push_back(',');
  out.append(label).append(",0x").append(value04).push_back(',');
  out.append(value_dec).append(",b'").append(bin).append("'\n");
  return out;
}

std::string table_row(std::int64_t address, std::int64_t mask, std::string_view label, std::int64_t value,
                      std::size_t wordsize) {
  // The value appears three ways: four-digit hex, decimal, and binary padded to wordsize digits.
  return table_row(hex04(address), hex04(mask), label, hex04(value), std::to_string(value), int2bin(value, wordsize));
}

// For example, "0x0010,0x00ff,"NAME"\n"; the name is placed between double quotes as given.
std::string names_row(std::string_view addr04, std::string_view mask04, std::string_view name) {
  std::string out;
  out.append("0x").append(addr04).append(",0x").append(mask04).append(",\"").append(name).append("\"\n");
  return out;
}

std::string step_type_text(std::string_view a, std::string_view b, std::string_view c) {
  std::string out("STEP(");
  out.append(a).push_back(',');
  out.append(b).push_back(',');
  out.append(c).push_back(')');
  return out;
}

// With enclosing braces, "{1: 'a{b}'}" becomes "ENUM(1: 'a{b}')"; otherwise every brace in the
// text is replaced.
std::string enum_type_text(std::string_view enum_text) {
  std::string out("ENUM");
  // A dictionary's text form: only its enclosing braces become parentheses,
  // so that labels holding braces keep them.
  if (enum_text.size() >= 2 && enum_text.front() == '{' && enum_text.back() == '}') {
    out.push_back('(');
    out.append(enum_text.substr(1, enum_text.size() - 2));
    out.push_back(')');
    return out;
  }
  for (char ch : enum_text) {
    out.push_back(ch == '{' ? '(' : ch == '}' ? ')' : ch);
  }
  return out;
}

std::string dict_opening(std::string_view dictname) { return std::string(dictname) + " = {\n"; }

// Produces a tab, the quoted name and "\t: Register(addr,mask,lsb", then rd_op, wr_op and type in
// that order, each present only when set and double-quoted, and finally "),\n".
std::string dict_entry_line(std::string_view name, std::string_view addr_hex, std::string_view mask_hex,
                            std::string_view lsb_text, const EntryOptions& options) {
  std::string out("\t");
  out += py_string_literal(name, '\'');
  out.append("\t: Register(").append(addr_hex).push_back(',');
  out.append(mask_hex).push_back(',');
  out.append(lsb_text);
  if (options.rd_op) out.append(", rd_op = ").append(py_string_literal(*options.rd_op, '"'));
  if (options.wr_op) out.append(", wr_op = ").append(py_string_literal(*options.wr_op, '"'));
  if (options.type_text) out.append(", type = ").append(py_string_literal(*options.type_text, '"'));
  out += "),\n";
  return out;
}

// Produces e.g. "regs['X'].add_bits(0x10,0xf0,4)\n".
std::string dict_add_bits_line(std::string_view dictname, std::string_view name, std::string_view addr_hex,
                               std::string_view mask_hex, std::string_view lsb_text) {
  std::string out(dictname);
  out.push_back('[');
  out += py_string_literal(name, '\'');
  out.append("].add_bits(").append(addr_hex).push_back(',');
  out.append(mask_hex).push_back(',');
  out.append(lsb_text).append(")\n");
  return out;
}

}  // namespace csrmap
