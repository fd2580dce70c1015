// Fuzz target: one description line of the register map as CsrMap's line
// loader reads it (whitespace runs, cells, the four names, the address and
// the bit range), with the fast paths checked against the general ones.
//
// Input: first byte picks the separator, the rest is the line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "csrmap/dictexport.hpp"
#include "csrmap/lineparse.hpp"
#include "fuzz_support.hpp"

using namespace csrmap;
using csrmap_fuzz::pick_separator;

namespace {

void check_number(std::string_view text, int base) {
  const auto fast = parse_plain_int(text, base);
  if (!fast) return;
  // A plain number reads the same as strtoll reads it.
  std::string s(text);
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, base);
  FUZZ_CHECK(*end == '\0');
  FUZZ_CHECK(v == *fast);
  FUZZ_CHECK(*fast >= 0 && *fast < (std::int64_t{1} << 62));
}

void check_bit_range(std::string_view cell) {
  const std::size_t colon = cell.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view msb_text = cell.substr(0, colon);
  std::string_view lsb_text = cell.substr(colon + 1);
  lsb_text = lsb_text.substr(0, lsb_text.find(':'));
  check_number(msb_text, 10);
  check_number(lsb_text, 10);
  const auto lsb = parse_plain_int(lsb_text, 10);
  const auto msb = lsb ? parse_plain_int(msb_text, 10) : std::nullopt;
  if (!msb) return;
  const auto mask = field_mask(*msb, *lsb);
  if (!mask) return;
  const std::int64_t width = *msb - *lsb + 1;
  FUZZ_CHECK(__builtin_popcountll(*mask) == width);
  if (width > 0) FUZZ_CHECK(__builtin_ctzll(*mask) == *lsb);
}

// The register table's number forms against the C library's.
void check_number_forms(std::int64_t v, std::size_t width) {
  const unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s0x%llx", v < 0 ? "-" : "", mag);
  FUZZ_CHECK(py_hex(v) == buf);
  const std::string h = hex04(v);
  FUZZ_CHECK(h.size() >= 4);
  FUZZ_CHECK(std::strtoull(h.c_str() + (v < 0 ? 1 : 0), nullptr, 16) == mag);
  const std::string b = int2bin(v, width);
  FUZZ_CHECK(b.size() >= width);
  FUZZ_CHECK(b.size() <= std::max<std::size_t>(width, 65));
  const std::string digits = b.substr(v < 0 ? 1 : 0);
  FUZZ_CHECK(digits.find_first_not_of("01") == std::string::npos);
  FUZZ_CHECK(std::strtoull(digits.c_str(), nullptr, 2) == mag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const std::string_view sep = pick_separator(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string norm = normalize_whitespace(text);
  FUZZ_CHECK(norm.size() <= text.size());
  FUZZ_CHECK(norm.find("  ") == std::string::npos);
  for (char c : norm) FUZZ_CHECK(c == ' ' || !(c >= 0x09 && c <= 0x0d));

  // The one-pass split of ASCII text gives the cells of the general road.
  std::vector<std::string_view> fast;
  std::vector<std::string_view> cells = split_cells(norm, " ");
  if (split_at_whitespace(text, fast)) {
    FUZZ_CHECK(fast.size() == cells.size());
    for (std::size_t i = 0; i < fast.size(); ++i) FUZZ_CHECK(fast[i] == cells[i]);
  }
  split_cells(norm, sep, cells);
  std::string joined;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) joined += sep;
    joined += cells[i];
  }
  FUZZ_CHECK(joined == norm);

  const auto names = line_names(cells.empty() ? std::string_view() : cells[0], sep);
  FUZZ_CHECK(names.field_dot.size() <= cells[0].size());
  if (cells.size() >= 3 && !cells[2].empty()) {
    const int base = address_base(cells[2]);
    FUZZ_CHECK(base == 8 || base == 10 || base == 16);
    check_number(cells[2], base);
  }
  if (cells.size() >= 2) check_bit_range(cells[1]);

  if (text.size() >= 9) {
    std::int64_t v;
    std::memcpy(&v, text.data(), sizeof v);
    check_number_forms(v, static_cast<unsigned char>(text[8]) % 80);
  }

  // Base64 of the line reads back to the line.
  const auto back = base64_decode(base64_encode(text));
  FUZZ_CHECK(back && *back == text);
  (void)base64_decode(text);
  return 0;
}
