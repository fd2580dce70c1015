/*
 * Low-level text helpers: UTF-8 decoding, whitespace tests and collapsing, splitting a line into
 * cells, naming a register and field from a dotted cell, parsing addresses and small integers,
 * building bit masks, and Base64 encoding and decoding. utf8_decode is the shared step. Each
 * caller decodes one sequence at a time and advances by the returned length, so a stray byte costs
 * exactly one byte and decoding never stalls. The cell splitters return views into the caller's
 * text, so that text must outlive the cells.
 */
#include "csrmap/lineparse.hpp"

#include <array>

#include "phymap/phymap.hpp"

namespace csrmap {

// ASCII tab through carriage return, codes 0x1c to 0x1f and space count, plus a fixed set of
// non-ASCII code points and the range 0x2000 to 0x200a.
bool is_py_space(char32_t c) {
  if (c < 0x80) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  }
  switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes one UTF-8 sequence at text[i]; returns its length (1 for a stray byte).
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& cp) {
  // The caller must ensure i < text.size(); the lead byte is read without a bounds check.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    cp = 0xfffd;
    return 1;
  }
  // A sequence cut off by the end of the text and a lead byte followed by a non-continuation byte
  // both give U+FFFD with length 1, so the caller then retries at the next byte.
  if (i + len > text.size()) {
    cp = 0xfffd;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xc0) != 0x80) {
      cp = 0xfffd;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  return len;
}

namespace {
constexpr bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }
}  // namespace

// Each run of whitespace, ASCII or not, becomes one space, and ends are not trimmed: " a\t\tb "
// gives " a b ".
std::string normalize_whitespace(std::string_view utf8) {
  std::string out;
  // The output can never be longer than the input, because a run of spaces shrinks to one byte and
  // everything else is copied, so it is sized up front, written through a raw pointer and cut to
  // size at the end.
  out.resize(utf8.size());
  char* dst = out.data();
  const char* p = utf8.data();
  const std::size_t n = utf8.size();
  bool in_run = false;
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      if (ascii_space(b)) {
        if (!in_run) *dst++ = ' ';
        in_run = true;
      } else {
        *dst++ = static_cast<char>(b);
        in_run = false;
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = utf8_decode(utf8, i, cp);
    if (is_py_space(cp)) {
      if (!in_run) *dst++ = ' ';
      in_run = true;
    } else {
      for (std::size_t k = 0; k < len; ++k) *dst++ = p[i + k];
      in_run = false;
    }
    i += len;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

// Cells are views into text. For "a,,b" with "," the cells are "a", "" and "b". A trailing
// separator adds an empty last cell, and empty text gives one empty cell.
void split_cells(std::string_view text, std::string_view sep, std::vector<std::string_view>& cells) {
  cells.clear();
  if (sep.empty()) {
    cells.push_back(text);
    return;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = sep.size() == 1 ? text.find(sep[0], start) : text.find(sep, start);
    if (pos == std::string_view::npos) {
      cells.push_back(text.substr(start));
      return;
    }
    cells.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Table values: 0 for a non-space byte, 1 for an ASCII space, 2 for any byte of 0x80 or more.
bool split_at_whitespace(std::string_view text, std::vector<std::string_view>& cells) {
  static const auto space = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 128; ++c) t[static_cast<std::size_t>(c)] = ascii_space(static_cast<unsigned char>(c));
    for (int c = 128; c < 256; ++c) t[static_cast<std::size_t>(c)] = 2;  // not ASCII
    return t;
  }();
  cells.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t kind = space[p[i]];
    if (kind == 0) {
      ++i;
      continue;
    }
    // Text that is not pure ASCII is refused with false, leaving cells partly filled, so the
    // caller must use another splitter for it.
    if (kind == 2) return false;
    // A run of spaces closes one cell, so " a  b" gives "", "a" and "b", and a trailing space
    // leaves an empty last cell.
    cells.push_back(text.substr(start, i - start));
    while (i < n && space[p[i]] == 1) ++i;
    start = i;
  }
  cells.push_back(text.substr(start));
  return true;
}

std::vector<std::string_view> split_cells(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> cells;
  split_cells(text, sep, cells);
  return cells;
}

namespace {
std::string cut_at(std::string s, std::string_view sep) {
  if (!sep.empty()) {
    const std::size_t pos = s.find(sep);
    if (pos != std::string::npos) s.resize(pos);
  }
  return s;
}
}  // namespace

// reg_dot is everything before the last dot, or empty without one. The underscore forms are
// computed from the full texts first, and then all four are cut at the first separator.
LineNames line_names(std::string_view cell1, std::string_view sep) {
  LineNames n;
  const std::size_t dot = cell1.rfind('.');
  n.field_dot = std::string(cell1);
  n.reg_dot = dot == std::string_view::npos ? std::string() : std::string(cell1.substr(0, dot));
  n.field_us = phymap::underscore_form(n.field_dot);
  n.reg_us = phymap::underscore_form(n.reg_dot);
  n.reg_us = cut_at(std::move(n.reg_us), sep);
  n.reg_dot = cut_at(std::move(n.reg_dot), sep);
  n.field_us = cut_at(std::move(n.field_us), sep);
  n.field_dot = cut_at(std::move(n.field_dot), sep);
  return n;
}

// Only a lowercase "0x" selects base 16, and any other leading zero, "0" itself included, selects
// base 8.
int address_base(std::string_view cell) {
  if (cell.size() >= 2 && cell[0] == '0' && cell[1] == 'x') return 16;
  if (!cell.empty() && cell[0] == '0') return 8;
  return 10;
}

std::optional<std::int64_t> parse_plain_int(std::string_view text, int base) {
  if (base == 16 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // No sign is accepted. At most 15 digits keeps the value below 2^60 in base 16, so the
  // accumulation cannot overflow an int64.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // This rejects digits that are too large for the base, such as '8' in base 8 or 'a' in base
    // 10.
    if (d >= base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::optional<std::uint64_t> field_mask(std::int64_t msb, std::int64_t lsb) {
  // The upper limit of 62 keeps the shift below 64. lsb == msb + 1 is allowed and gives width 0,
  // so the mask is 0.
  if (lsb < 0 || msb < 0 || msb > 62 || lsb > msb + 1) return std::nullopt;
  const std::uint64_t width = static_cast<std::uint64_t>(msb - lsb + 1);
  // For example, msb 7 and lsb 4 give width 4 and mask 0xf0.
  return ((std::uint64_t{1} << width) - 1) << lsb;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                            (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two symbols and "==", and two give three symbols and "=".
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kAlphabet[k])] = k;
    return t;
  }();
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // '=' may appear only in the final group and only in its third or fourth place. Once
        // padding starts, a later data symbol in the group is refused.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = table[static_cast<unsigned char>(c)];
        if (v[k] < 0) return std::nullopt;
      }
    }
    const std::uint32_t w =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>((w >> 16) & 0xff));
    // Each padding symbol removes one output byte, so "QQ==" decodes to a single byte.
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xff));
  }
  return out;
}

}  // namespace csrmap
