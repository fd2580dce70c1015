/*
 * Checks the pure helpers of eyeplot core with GoogleTest: the eye colour anchors and hex parsing,
 * anchors_valid on sets that break its rules, mesh_cells on quad-cell, point-value and unfit
 * shapes, and the journal's script name, log name and newline stamping. Each test calls the
 * functions directly with fixed inputs and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "eyeplot/colour_map.hpp"
#include "eyeplot/frame.hpp"
#include "eyeplot/journal_text.hpp"

namespace {

using eyeplot::ColourAnchor;

TEST(EyeplotColourMap, EyeAnchorsRunFromWhiteToGold) {
  ASSERT_TRUE(eyeplot::anchors_valid(eyeplot::kEyeAnchors));
  const auto first = eyeplot::parse_hex_colour(eyeplot::kEyeAnchors.front().hex);
  const auto last = eyeplot::parse_hex_colour(eyeplot::kEyeAnchors.back().hex);
  ASSERT_TRUE(first && last);
  EXPECT_DOUBLE_EQ(first->r, 1.0);
  EXPECT_DOUBLE_EQ(first->g, 1.0);
  EXPECT_DOUBLE_EQ(first->b, 1.0);
  EXPECT_DOUBLE_EQ(last->r, 1.0);
  // 0xD7 is 215, the green byte of the last anchor "#FFd700", whose lowercase digit parses like an
  // uppercase one.
  EXPECT_DOUBLE_EQ(last->g, 215.0 / 255.0);
  EXPECT_DOUBLE_EQ(last->b, 0.0);
  EXPECT_EQ(eyeplot::kEyeColourCount, 256);
}

TEST(EyeplotColourMap, AnchorPositionsAndColours) {
  const double positions[] = {0.0, 0.05, 0.15, 0.4, 0.6, 1.0};
  const char* colours[] = {"#FFFFFF", "#008000", "#800080", "#FF0000", "#B8860B", "#FFd700"};
  for (std::size_t i = 0; i < eyeplot::kEyeAnchors.size(); ++i) {
    EXPECT_DOUBLE_EQ(eyeplot::kEyeAnchors[i].position, positions[i]);
    EXPECT_EQ(eyeplot::kEyeAnchors[i].hex, colours[i]);
  }
  // Lowercase input gives the same components as the uppercase anchor "#B8860B".
  const auto goldenrod = eyeplot::parse_hex_colour("#b8860b");
  ASSERT_TRUE(goldenrod);
  EXPECT_DOUBLE_EQ(goldenrod->r, 0xB8 / 255.0);
  EXPECT_DOUBLE_EQ(goldenrod->g, 0x86 / 255.0);
  EXPECT_DOUBLE_EQ(goldenrod->b, 0x0B / 255.0);
}

TEST(EyeplotColourMap, RejectsMalformedColours) {
  EXPECT_FALSE(eyeplot::parse_hex_colour(""));
  EXPECT_FALSE(eyeplot::parse_hex_colour("FFFFFF"));
  EXPECT_FALSE(eyeplot::parse_hex_colour("#FFF"));
  EXPECT_FALSE(eyeplot::parse_hex_colour("#GG0000"));
  // Eight characters, one digit too many, fail the size check of 7.
  EXPECT_FALSE(eyeplot::parse_hex_colour("#FF00000"));
}

TEST(EyeplotColourMap, RejectsBadAnchorSets) {
  // Each set breaks a rule of anchors_valid; single also ends at 0 rather than 1, but its size
  // check fails first.
  const ColourAnchor not_from_zero[] = {{0.1, "#FFFFFF"}, {1.0, "#000000"}};
  const ColourAnchor not_to_one[] = {{0.0, "#FFFFFF"}, {0.9, "#000000"}};
  const ColourAnchor backwards[] = {{0.0, "#FFFFFF"}, {0.5, "#000000"}, {0.4, "#FF0000"}, {1.0, "#000000"}};
  const ColourAnchor bad_colour[] = {{0.0, "#FFFFFF"}, {1.0, "gold"}};
  const ColourAnchor single[] = {{0.0, "#FFFFFF"}};
  EXPECT_FALSE(eyeplot::anchors_valid(not_from_zero));
  EXPECT_FALSE(eyeplot::anchors_valid(not_to_one));
  EXPECT_FALSE(eyeplot::anchors_valid(backwards));
  EXPECT_FALSE(eyeplot::anchors_valid(bad_colour));
  EXPECT_FALSE(eyeplot::anchors_valid(single));
}

TEST(EyeplotFrame, MeshWithACellPerQuad) {
  // 189 x 27 values on a 190 x 28 grid of cell corners.
  const auto cells = eyeplot::mesh_cells(190, 28, 189 * 27);
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->rows, 189u);
  EXPECT_EQ(cells->cols, 27u);
}

TEST(EyeplotFrame, MeshWithAValuePerGridPoint) {
  // 9*4 = 36 is not 50, so the quad case fails and 10*5 = 50 takes the point case.
  const auto cells = eyeplot::mesh_cells(10, 5, 50);
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->rows, 10u);
  EXPECT_EQ(cells->cols, 5u);
}

TEST(EyeplotFrame, MeshThatFitsNeither) {
  EXPECT_FALSE(eyeplot::mesh_cells(10, 5, 7));
  // 0*0 == 0 would fit the point case, but an empty value count is refused.
  EXPECT_FALSE(eyeplot::mesh_cells(0, 0, 0));
  // A 1x1 grid has no quad, and 1*1 = 1 is not 0.
  EXPECT_FALSE(eyeplot::mesh_cells(1, 1, 0));
}

TEST(EyeplotJournalText, ScriptNameFromArgumentZero) {
  EXPECT_EQ(eyeplot::script_name_from_argv0("scan.py"), "scan");
  EXPECT_EQ(eyeplot::script_name_from_argv0("./scan.py"), "scan");
  EXPECT_EQ(eyeplot::script_name_from_argv0("/home/user/tests/scan.py"), "scan");
  EXPECT_EQ(eyeplot::script_name_from_argv0("C:\\tests\\scan.py"), "scan");
  EXPECT_EQ(eyeplot::script_name_from_argv0("my.scan.py"), "my");
  EXPECT_EQ(eyeplot::script_name_from_argv0("/opt/run/scan"), "scan");
  // Dots in directory names do not count, because the cut is made only after the last separator.
  EXPECT_EQ(eyeplot::script_name_from_argv0("dir.d/x/scan.py"), "scan");
  EXPECT_EQ(eyeplot::script_name_from_argv0(""), "");
  // A trailing separator leaves an empty base name.
  EXPECT_EQ(eyeplot::script_name_from_argv0("/tmp/"), "");
  EXPECT_EQ(eyeplot::script_name_from_argv0(".hidden"), "");
}

TEST(EyeplotJournalText, DefaultLogName) {
  EXPECT_EQ(eyeplot::default_log_name("20261214-180102.000042", "scan"), "20261214-180102.000042_scan.log");
}

TEST(EyeplotJournalText, NewlinesCarryTheStamp) {
  const std::string tod = "18:01:02.123456";
  EXPECT_EQ(eyeplot::line_stamp(tod), "\n18:01:02.123456>\t");
  EXPECT_EQ(eyeplot::stamp_newlines("plain", tod), "plain");
  EXPECT_EQ(eyeplot::stamp_newlines("\n", tod), "\n18:01:02.123456>\t");
  EXPECT_EQ(eyeplot::stamp_newlines("a\nb\n", tod), "a\n18:01:02.123456>\tb\n18:01:02.123456>\t");
  EXPECT_EQ(eyeplot::stamp_newlines("\n\n", tod), "\n18:01:02.123456>\t\n18:01:02.123456>\t");
  EXPECT_EQ(eyeplot::stamp_newlines("", tod), "");
  // Only '\n' is replaced; the '\r' before it stays in place.
  EXPECT_EQ(eyeplot::stamp_newlines("\r\n", tod), "\r\n18:01:02.123456>\t");
}

}  // namespace
