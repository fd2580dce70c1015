// Anchor colours of the eye heat map and the checks made on them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace eyeplot {

struct ColourAnchor {
  double position;       // on the 0..1 scale of the normalised value
  std::string_view hex;  // "#RRGGBB", passed to the plotting library as written
};

// White for the lowest values, through green, purple, red and dark goldenrod to
// gold for the highest.
inline constexpr std::array<ColourAnchor, 6> kEyeAnchors{{
    {0.0, "#FFFFFF"},
    {0.05, "#008000"},
    {0.15, "#800080"},
    {0.4, "#FF0000"},
    {0.6, "#B8860B"},
    {1.0, "#FFd700"},
}};

// Number of entries of the eye colour map's lookup table.
inline constexpr int kEyeColourCount = 256;

struct Rgb {
  double r, g, b;  // each 0..1
};

namespace detail {
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

// "#RRGGBB" (either case) to 0..1 components; nullopt for anything else.
constexpr std::optional<Rgb> parse_hex_colour(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  double parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const int hi = detail::hex_digit(hex[1 + 2 * i]);
    const int lo = detail::hex_digit(hex[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[i] = (hi * 16 + lo) / 255.0;
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

// True when the anchors start at 0, end at 1, never go backwards and every
// colour parses.
constexpr bool anchors_valid(std::span<const ColourAnchor> anchors) {
  if (anchors.size() < 2) return false;
  if (anchors.front().position != 0.0 || anchors.back().position != 1.0) return false;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    if (!parse_hex_colour(anchors[i].hex)) return false;
    if (i > 0 && anchors[i].position < anchors[i - 1].position) return false;
  }
  return true;
}

static_assert(anchors_valid(kEyeAnchors));

}  // namespace eyeplot
