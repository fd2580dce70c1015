/*
 * Turns "#RRGGBB" strings into 0..1 colour components and checks an anchor list. anchors_valid
 * runs parse_hex_colour on each anchor while it checks that positions start at 0, end at 1 and
 * never decrease.
 */
#include "eyeplot/colour_map.hpp"

namespace eyeplot {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Rgb> parse_hex_colour(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(hex[1 + 2 * i]);
    const int lo = hex_digit(hex[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two hex digits make one byte, scaled by 255: "B8" gives (11*16+8)/255 = 184/255.
    parts[i] = (hi * 16 + lo) / 255.0;
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

bool anchors_valid(std::span<const ColourAnchor> anchors) {
  if (anchors.size() < 2) return false;
  if (anchors.front().position != 0.0 || anchors.back().position != 1.0) return false;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (!parse_hex_colour(anchors[i].hex)) return false;
    // Equal neighbouring positions pass; only a strict decrease fails.
    if (i > 0 && anchors[i].position < anchors[i - 1].position) return false;
  }
  return true;
}

}  // namespace eyeplot
