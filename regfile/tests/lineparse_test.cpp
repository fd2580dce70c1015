/*
 * Tests the line loader's helpers: whitespace folding, the cell split on an exact separator, the
 * four names of a dotted field path, address bases and plain numbers, bit masks and base64. They
 * also compare the one-pass ASCII split against normalising then splitting, and run base64 over
 * every line of the builtin phymap table.
 */
#include <gtest/gtest.h>

#include "csrmap/lineparse.hpp"
#include "phymap/phymap.hpp"

using namespace csrmap;

// Control characters 0x09 to 0x0d and 0x1c count as whitespace. Each run becomes one blank, and
// leading or trailing runs are kept as a blank rather than trimmed.
TEST(LineParse, WhitespaceRunsBecomeOneBlank) {
  EXPECT_EQ(normalize_whitespace("a \t b\r\n"), "a b ");
  EXPECT_EQ(normalize_whitespace("\x1c"
                                 "a\x0b\x0c"
                                 "b"),
            " a b");
  EXPECT_EQ(normalize_whitespace("a\xc2\xa0\xe2\x80\x83"
                                 "b"),
            "a b");  // NBSP, EM SPACE
  EXPECT_EQ(normalize_whitespace("\xc3\xa9 x"), "\xc3\xa9 x");
  EXPECT_EQ(normalize_whitespace(""), "");
}

// Empty cells are kept at both ends and between separators. With "--", the text "a--b----c" gives
// a, b, "", c.
TEST(LineParse, SplitKeepsEmptyCells) {
  auto c = split_cells(" a b ", " ");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "");
  EXPECT_EQ(c[3], "");
  c = split_cells("a--b----c", "--");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[2], "");
}

// The dotted forms keep the path and drop its last part for the register. The underscore forms
// join the parts with "_". A single name gives an empty register name.
TEST(LineParse, Names) {
  auto n = line_names("LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN", " ");
  EXPECT_EQ(n.reg_us, "LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN");
  EXPECT_EQ(n.reg_dot, "LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN");
  EXPECT_EQ(n.field_us, "LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN");
  EXPECT_EQ(n.field_dot, "LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN");
  n = line_names("FLAG", " ");
  EXPECT_EQ(n.reg_us, "");
  EXPECT_EQ(n.field_us, "FLAG");
  n = line_names("A.B_C.D", "_");
  EXPECT_EQ(n.reg_us, "A");
  EXPECT_EQ(n.reg_dot, "A.B");
  EXPECT_EQ(n.field_us, "A");
  EXPECT_EQ(n.field_dot, "A.B");
}

// Only a lower-case "0x" selects base 16. A leading 0 selects base 8, even for "0" and "0X1F",
// which then fails to parse. Signs, underscores, an empty text, a bare "0x" and a 16-digit decimal
// are all refused.
TEST(LineParse, Numbers) {
  EXPECT_EQ(address_base("0x1f"), 16);
  EXPECT_EQ(address_base("0X1F"), 8);
  EXPECT_EQ(address_base("010"), 8);
  EXPECT_EQ(address_base("0"), 8);
  EXPECT_EQ(address_base("17"), 10);
  EXPECT_EQ(parse_plain_int("0x1f", 16), 31);
  EXPECT_EQ(parse_plain_int("0x1F", 16), 31);
  EXPECT_EQ(parse_plain_int("010", 8), 8);
  EXPECT_EQ(parse_plain_int("0", 8), 0);
  EXPECT_EQ(parse_plain_int("17", 10), 17);
  EXPECT_FALSE(parse_plain_int("09", 8));
  EXPECT_FALSE(parse_plain_int("0X1F", 8));
  EXPECT_FALSE(parse_plain_int("12ab", 10));
  EXPECT_FALSE(parse_plain_int("", 10));
  EXPECT_FALSE(parse_plain_int("0x", 16));
  EXPECT_FALSE(parse_plain_int("1_0", 10));
  EXPECT_FALSE(parse_plain_int("-1", 10));
  EXPECT_FALSE(parse_plain_int("1234567890123456", 10));
}

// The mask covers bits lsb through msb, so 15 and 2 give 0xfffc. msb one below lsb gives an empty
// mask, 0. A lower msb, a negative lsb or msb 63 gives no mask.
TEST(LineParse, Masks) {
  EXPECT_EQ(field_mask(0, 0), 0x1u);
  EXPECT_EQ(field_mask(1, 1), 0x2u);
  EXPECT_EQ(field_mask(7, 4), 0xf0u);
  EXPECT_EQ(field_mask(15, 2), 0xfffcu);
  EXPECT_EQ(field_mask(3, 4), 0u);
  EXPECT_FALSE(field_mask(3, 5));
  EXPECT_FALSE(field_mask(63, 0));
  EXPECT_FALSE(field_mask(3, -1));
}

// Encoding pads with "=" to a multiple of four. Decoding refuses a length that is not a multiple
// of four, padding before the end, and characters outside the alphabet.
TEST(LineParse, Base64) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foob\n"), "Zm9vYgo=");
  EXPECT_EQ(base64_decode("Zm9vYgo="), "foob\n");
  EXPECT_FALSE(base64_decode("Zm9"));
  EXPECT_FALSE(base64_decode("Zm=v"));
  EXPECT_FALSE(base64_decode("Z!9v"));
}

TEST(LineParse, OnePassSplitMatchesNormaliseThenSplit) {
  const char* samples[] = {"a b c\n",
                           "  a\t\tb  c  ",
                           "",
                           " ",
                           "abc",
                           "a\x1f"
                           "b\x0b",
                           "x  y\r\n",
                           "\xc3\xa9 x"};
  std::vector<std::string_view> cells;
  for (const char* s : samples) {
    const std::string_view text(s);
    // The one-pass split returns false for text with bytes above ASCII. Otherwise its cells must
    // equal the cells from normalising and then splitting on one blank.
    const bool ascii = split_at_whitespace(text, cells);
    if (text.find('\xc3') != std::string_view::npos) {
      EXPECT_FALSE(ascii);
      continue;
    }
    ASSERT_TRUE(ascii) << s;
    const std::string norm = normalize_whitespace(text);
    const auto want = split_cells(norm, " ");
    ASSERT_EQ(cells.size(), want.size()) << s;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(cells[i], want[i]) << s;
  }
}

TEST(LineParse, Base64RoundTripsTheBuiltinLines) {
  const auto& fields = phymap::PhyMap::builtin().fields();
  // The count pins the builtin table at 1044 fields before each line is round-tripped.
  ASSERT_EQ(fields.size(), 1044u);
  for (const auto& f : fields) EXPECT_EQ(*base64_decode(base64_encode(f.line)), f.line);
}
