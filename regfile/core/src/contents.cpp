/*
 * Splits and writes the "name : value" lines of a contents file, and turns text into Python
 * source: quoted string literals with every control character, quote and backslash escaped, and
 * replay lines that call write on a board's key. replay_line uses is_plain_number_literal to
 * decide whether a value goes out bare or through py_string_literal.
 */
#include "csrmap/contents.hpp"

#include <cstdio>

#include "csrmap/csvdefs.hpp"
#include "csrmap/lineparse.hpp"

namespace csrmap {

// One trailing newline is dropped and any other newline rejects the line. The split is at the
// first " :", and a single space after it is dropped, so "a : b\n" gives name "a" and value "b".
std::optional<ContentsLine> parse_contents_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  const std::size_t pos = line.find(" :");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(pos + 2);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return ContentsLine{std::string(line.substr(0, pos)), std::string(value)};
}

std::string contents_line(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 4);
  out.append(name).append(" : ").append(value).push_back('\n');
  return out;
}

namespace {
void append_escape(std::string& out, char kind, unsigned value, int digits) {
  char buf[16];
  // For example, kind 'x', value 0x1b and 2 digits append a backslash followed by x1b.
  std::snprintf(buf, sizeof buf, "\\%c%0*x", kind, digits, value);
  out += buf;
}
}  // namespace

std::string py_string_literal(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = utf8_decode(text, i, cp);
    // A one-byte result on a byte of 0x80 or more means utf8_decode found no valid sequence
    // starting there.
    if (len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += "\\ufffd";  // a stray byte: no text form
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      append_escape(out, 'x', static_cast<unsigned>(cp), 2);
    } else if (cp == 0x2028 || cp == 0x2029 || (cp >= 0xd800 && cp <= 0xdfff)) {
      append_escape(out, 'u', static_cast<unsigned>(cp), 4);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back(quote);
  return out;
}

// Takes an optional minus, then either an integer without leading zeros ("0", "000", "-42", not
// "007") or a number with a point or exponent ("1.", ".5", "2e-3"); ".", "1e" and "-" fail.
bool is_plain_number_literal(std::string_view t) {
  auto digits = [&](std::size_t& i) {
    const std::size_t s = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - s;
  };
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_start = i;
  const std::size_t int_digits = digits(i);
  if (i == t.size()) {
    if (int_digits == 0) return false;
    // Python rejects leading zeros in a non-zero integer literal.
    return t[int_start] != '0' || t.find_first_not_of('0', int_start) == std::string_view::npos;
  }
  std::size_t frac_digits = 0;
  bool point = false;
  if (t[i] == '.') {
    point = true;
    ++i;
    frac_digits = digits(i);
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits(i) == 0) return false;
  } else if (!point) {
    return false;
  }
  return i == t.size();
}

// For example, value 5 gives "board.KEY.write(5)\n" and value abc gives
// "board.KEY.write('abc')\n".
std::string replay_line(std::string_view board, std::string_view key, std::string_view value_text) {
  std::string out;
  out.reserve(board.size() + key.size() + value_text.size() + 12);
  out.append(board).push_back('.');
  out.append(key).append(".write(");
  if (is_plain_number_literal(value_text))
    out.append(value_text);
  else
    out += py_string_literal(value_text, '\'');
  out += ")\n";
  return out;
}

}  // namespace csrmap
