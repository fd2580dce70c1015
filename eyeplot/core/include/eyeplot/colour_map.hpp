// Anchor colours of the eye heat map and the checks the plotter makes on them.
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

// "#RRGGBB" (either case) to 0..1 components; nullopt for anything else.
std::optional<Rgb> parse_hex_colour(std::string_view hex);

// True when the anchors start at 0, end at 1, never go backwards and every
// colour parses.
bool anchors_valid(std::span<const ColourAnchor> anchors);

}  // namespace eyeplot
