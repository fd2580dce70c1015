// Shared by csrmap's fuzz targets: a separator chosen by the input's first
// byte, Unicode classes that know a few code points above ASCII (so the
// paths the interpreter's tables take are reached), and FUZZ_CHECK from the
// shared fuzz_input.h.
#pragma once

#include <string_view>

#include "csrmap/csvdefs.hpp"
#include "fuzz_input.h"

namespace csrmap_fuzz {

inline std::string_view pick_separator(unsigned char b) {
  static constexpr std::string_view kSeps[] = {",", " ", "_", "--", ";", "\t", ", "};
  return kSeps[b % (sizeof kSeps / sizeof kSeps[0])];
}

// Latin-1 letters and Greek are word characters; Arabic-Indic and fullwidth
// digits are decimal digits.
inline bool fuzz_is_word(char32_t c) {
  return (c >= 0xc0 && c <= 0x24f && c != 0xd7 && c != 0xf7) || (c >= 0x391 && c <= 0x3c9) ||
         (c >= 0x660 && c <= 0x669) || (c >= 0xff10 && c <= 0xff19);
}
inline int fuzz_decimal(char32_t c) {
  if (c >= 0x660 && c <= 0x669) return static_cast<int>(c - 0x660);
  if (c >= 0xff10 && c <= 0xff19) return static_cast<int>(c - 0xff10);
  return -1;
}
inline const csrmap::UnicodeClasses kClasses{fuzz_is_word, fuzz_decimal};

}  // namespace csrmap_fuzz
