#include "csrmap/csvdefs.hpp"

#include "csrmap/lineparse.hpp"

namespace csrmap {

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

namespace {

bool ascii_word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_word(char32_t cp, const UnicodeClasses& uc) {
  if (cp < 0x80) return ascii_word(static_cast<unsigned char>(cp));
  return uc.is_word != nullptr && uc.is_word(cp);
}

int decimal_value(char32_t cp, const UnicodeClasses& uc) {
  if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
  return uc.decimal != nullptr ? uc.decimal(cp) : -1;
}

// Reads a run of decimal digits at text[i]; appends their ASCII form to out.
std::size_t read_digits(std::string_view text, std::size_t i, const UnicodeClasses& uc, std::string& out) {
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = utf8_decode(text, i, cp);
    const int d = decimal_value(cp, uc);
    if (d < 0 || d > 9) break;
    out.push_back(static_cast<char>('0' + d));
    i += len;
  }
  return i;
}

// End of the run of word characters that starts at i.
std::size_t word_run_end(std::string_view text, std::size_t i, const UnicodeClasses& uc) {
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = utf8_decode(text, i, cp);
    if (!is_word(cp, uc)) break;
    i += len;
  }
  return i;
}

std::string strip_zeros(std::string digits) {
  const std::size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  digits.erase(0, nz);
  return digits;
}

// Compares two decimal texts without leading zeros.
int compare_decimal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// digits + k for a decimal text without leading zeros.
std::string add_small(const std::string& digits, std::size_t k) {
  std::string sum = digits;
  std::size_t carry = k;
  for (std::size_t i = sum.size(); i-- > 0 && carry > 0;) {
    const std::size_t d = static_cast<std::size_t>(sum[i] - '0') + carry;
    sum[i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  if (carry > 0) sum.insert(0, std::to_string(carry));
  return sum;
}

// upper - lower + 1 for upper >= lower, at most `cap`; 0 when upper < lower.
std::size_t span_capped(const std::string& upper, const std::string& lower, std::size_t cap) {
  if (compare_decimal(upper, lower) < 0) return 0;
  // Subtract digit by digit; the difference fits once it has few digits.
  std::string diff(upper.size(), '0');
  int borrow = 0;
  for (std::size_t k = 0; k < upper.size(); ++k) {
    const std::size_t iu = upper.size() - 1 - k;
    int d = (upper[iu] - '0') - borrow - (k < lower.size() ? lower[lower.size() - 1 - k] - '0' : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    diff[iu] = static_cast<char>('0' + d);
  }
  const std::string d = strip_zeros(diff);
  if (d.size() > 18) return cap;
  const std::uint64_t v = std::stoull(d) + 1;
  return v < cap ? static_cast<std::size_t>(v) : cap;
}

}  // namespace

std::optional<CellMatch> match_cell(std::string_view cell, const UnicodeClasses& uc) {
  // The first word character starts the match; \w+ takes the whole run, as a
  // bracket never continues a word.
  std::size_t i = 0;
  while (i < cell.size()) {
    char32_t cp;
    const std::size_t len = utf8_decode(cell, i, cp);
    if (is_word(cp, uc)) break;
    i += len;
  }
  if (i >= cell.size()) return std::nullopt;
  const std::size_t end = word_run_end(cell, i, uc);
  CellMatch m;
  m.name = std::string(cell.substr(i, end - i));
  // Optional "[" digits [":"] [digits] "]".
  if (end < cell.size() && cell[end] == '[') {
    std::string upper;
    std::size_t k = read_digits(cell, end + 1, uc, upper);
    if (!upper.empty()) {
      if (k < cell.size() && cell[k] == ':') ++k;
      std::string lower;
      k = read_digits(cell, k, uc, lower);
      if (k < cell.size() && cell[k] == ']') {
        m.upper = std::move(upper);
        if (!lower.empty()) m.lower = std::move(lower);
      }
    }
  }
  return m;
}

bool is_options_marker(std::string_view cell) {
  static constexpr std::string_view kMarker = "[OPTIONS]";
  std::size_t i = 0;
  std::size_t at = 0;
  while (i < cell.size()) {
    if (at >= kMarker.size()) return false;
    char32_t cp;
    const std::size_t len = utf8_decode(cell, i, cp);
    // str.upper() maps these two letters outside ASCII onto the marker's.
    if (cp == 0x131)
      cp = 'I';
    else if (cp == 0x17f)
      cp = 'S';
    else if (cp >= 'a' && cp <= 'z')
      cp -= 'a' - 'A';
    if (cp != static_cast<unsigned char>(kMarker[at])) return false;
    ++at;
    i += len;
  }
  return at == kMarker.size();
}

std::vector<std::string_view> split_row_cells(std::string_view line, std::string_view sep) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (;;) {
    // Where the search for the cell's end begins: past its closing quote.
    std::size_t from = start;
    if (start < line.size() && line[start] == '"') {
      for (std::size_t i = start + 1; i < line.size(); ++i) {
        if (line[i] != '"') continue;
        if (i + 1 < line.size() && line[i + 1] == '"') {
          ++i;  // "" stands for one quote
          continue;
        }
        from = i + 1;
        break;
      }
    }
    const std::size_t pos = sep.size() == 1 ? line.find(sep[0], from) : line.find(sep, from);
    if (pos == std::string_view::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string unquoted_cell(std::string_view cell) {
  if (cell.empty() || cell.front() != '"') return std::string(cell);
  std::string text;
  for (std::size_t i = 1; i < cell.size(); ++i) {
    if (cell[i] != '"') {
      text.push_back(cell[i]);
    } else if (i + 1 < cell.size() && cell[i + 1] == '"') {
      text.push_back('"');
      ++i;
    } else {
      text.append(cell.substr(i + 1));
      return text;
    }
  }
  return std::string(cell);  // no closing quote: plain text
}

std::string_view without_byte_order_mark(std::string_view first_line) {
  static constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (first_line.substr(0, kMark.size()) == kMark) first_line.remove_prefix(kMark.size());
  return first_line;
}

RegisterRow read_register_row(std::string_view line, std::string_view sep, const UnicodeClasses& uc) {
  RegisterRow row;
  if (utf8_length(line) < 3) return row;
  const std::vector<std::string_view> cells = split_row_cells(line, sep);
  std::string first = unquoted_cell(cells[0]);
  if (is_options_marker(first)) {
    row.kind = RegisterRow::Kind::marker;
    return row;
  }
  if (cells.size() < 2 || first.empty()) return row;
  row.kind = RegisterRow::Kind::registers;
  row.base = address_base(first);
  row.address = std::move(first);
  const std::size_t n = cells.size() - 2;
  row.width = n;
  row.description = std::string(cells.back());
  if (n == 0) {
    row.no_bit_cells = match_cell(cells.back(), uc).has_value();
    return row;
  }
  // Every cell of a row yields a mask up to its own bit position: a row far
  // wider than a register would cost memory in the square of its width.
  if (n > kRegisterBits) {
    row.refused = "a row of " + std::to_string(n) + " bit cells is wider than the " + std::to_string(kRegisterBits) +
                  " bits a register can carry";
    return row;
  }
  // Positions still free: from bit `free - 1` downward.
  std::size_t free = n;
  for (std::size_t c = 1; c <= n; ++c) {
    const std::string_view cell = cells[c];
    if (cell.empty()) continue;
    auto m = match_cell(cell, uc);
    if (!m) continue;
    const std::string upper = m->upper ? strip_zeros(*m->upper) : std::string("0");
    std::string index;
    std::size_t count;
    if (m->lower) {
      index = strip_zeros(*m->lower);
      count = span_capped(upper, index, free);
    } else {
      index = upper;
      count = free > 0 ? 1 : 0;
    }
    const std::size_t top = free - 1;
    free -= count;
    if (m->name == "RESERVED" || count == 0) continue;
    // The piece carries the register's value bits index .. index + count - 1.
    const std::string last = add_small(index, count - 1);
    if (compare_decimal(last, std::to_string(kRegisterBits)) >= 0) {
      row.refused = "bit " + last + " of register " + m->name + " is beyond the " + std::to_string(kRegisterBits) +
                    " bits a register can carry";
      row.pieces.clear();
      return row;
    }
    row.pieces.push_back(Piece{std::move(m->name), top, count, std::move(index)});
  }
  return row;
}

OptionRow read_option_row(std::string_view line, const UnicodeClasses& uc) {
  OptionRow row;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == ',') line.remove_suffix(1);
  row.cleaned.reserve(line.size());
  for (char c : line) {
    if (c != '"') row.cleaned.push_back(c);
  }
  const std::string_view t = row.cleaned;
  // Every start inside one run of [a-zA-Z0-9_] reaches the same end of the
  // run, which must be followed by "," or "."; the first run that leads on
  // to a complete match is the leftmost match.
  std::size_t i = 0;
  while (i < t.size()) {
    if (!ascii_word(static_cast<unsigned char>(t[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && ascii_word(static_cast<unsigned char>(t[j]))) ++j;
    if (j < t.size() && (t[j] == ',' || t[j] == '.')) {
      const std::size_t k = j + 1;
      const std::size_t w = word_run_end(t, k, uc);
      std::size_t e = w;
      while (e < t.size() && t[e] == ' ') ++e;
      if (e < t.size() && t[e] == '=') {
        ++e;
        while (e < t.size() && t[e] == ' ') ++e;
        std::size_t stop = t.find('\n', e);
        if (stop == std::string_view::npos) stop = t.size();
        row.matched = true;
        row.name = std::string(t.substr(i, j - i));
        if (w > k) row.option = std::string(t.substr(k, w - k));
        row.argument = std::string(t.substr(e, stop - e));
        return row;
      }
    }
    i = j;
  }
  return row;
}

bool is_automation_name(std::string_view name) {
  static constexpr std::string_view kName = "_ATP_";
  if (name.size() != kName.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    char c = name[k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c != kName[k]) return false;
  }
  return true;
}

}  // namespace csrmap
