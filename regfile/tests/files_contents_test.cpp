/*
 * Tests the contents-file helpers: how parse_contents_line splits a "name : value" line, how
 * py_string_literal quotes and escapes text, and which values is_plain_number_literal accepts
 * before replay_line writes them bare.
 */
#include <gtest/gtest.h>

#include "csrmap/contents.hpp"

using csrmap::parse_contents_line;
using csrmap::py_string_literal;

// The separator is exactly " :", so "A: 1" fails. After it one blank is dropped and further blanks
// stay, so "REG :  12" gives " 12". Blanks before the colon stay in the name. Only the first
// separator splits, so "A : b : c" keeps "b : c" as the value.
TEST(FilesContents, LineForms) {
  auto e = parse_contents_line("REG : 12\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "REG");
  EXPECT_EQ(e->value, "12");
  EXPECT_EQ(parse_contents_line("REG :12\n")->value, "12");
  EXPECT_EQ(parse_contents_line("REG :  12\n")->value, " 12");
  EXPECT_EQ(parse_contents_line("A : b : c\n")->name, "A");
  EXPECT_EQ(parse_contents_line("A : b : c\n")->value, "b : c");
  EXPECT_EQ(parse_contents_line("A  : 1")->name, "A ");
  EXPECT_EQ(parse_contents_line("A : \n")->value, "");
  EXPECT_FALSE(parse_contents_line("A: 1\n"));
  EXPECT_FALSE(parse_contents_line("\n"));
  EXPECT_FALSE(parse_contents_line(""));
  EXPECT_FALSE(parse_contents_line("A : 1\n\n"));  // "$" only before a final line feed
  EXPECT_EQ(csrmap::contents_line("A", "5"), "A : 5\n");
}

TEST(FilesContents, StringLiterals) {
  EXPECT_EQ(py_string_literal("value*2", '"'), "\"value*2\"");
  EXPECT_EQ(py_string_literal("reg16B", '\''), "'reg16B'");
  EXPECT_EQ(py_string_literal("ENUM('a': 1)", '"'), "\"ENUM('a': 1)\"");
  EXPECT_EQ(py_string_literal("a\"b", '"'), "\"a\\\"b\"");
  EXPECT_EQ(py_string_literal("a'b", '\''), "'a\\'b'");
  EXPECT_EQ(py_string_literal("a\\b", '"'), "\"a\\\\b\"");
  EXPECT_EQ(py_string_literal("a\nb\r\tc", '"'), "\"a\\nb\\r\\tc\"");
  EXPECT_EQ(py_string_literal(std::string("\x01\x7f", 2), '"'), "\"\\x01\\x7f\"");
  EXPECT_EQ(py_string_literal("\xc2\x85\xe2\x80\xa8", '"'), "\"\\x85\\u2028\"");
  EXPECT_EQ(py_string_literal("\xed\xa0\x80", '"'), "\"\\ud800\"");  // a lone surrogate
  EXPECT_EQ(py_string_literal("gr\xc3\xb6\xc3\x9f", '"'), "\"gr\xc3\xb6\xc3\x9f\"");
  EXPECT_EQ(py_string_literal("\xff", '"'), "\"\\ufffd\"");
}

// A value that is not a plain literal is written as a single-quoted literal with its own quotes
// escaped, so text such as "1); import os" stays one string argument of write.
TEST(FilesContents, ReplayLines) {
  EXPECT_TRUE(csrmap::is_plain_number_literal("0"));
  EXPECT_TRUE(csrmap::is_plain_number_literal("-12"));
  EXPECT_TRUE(csrmap::is_plain_number_literal("000"));
  EXPECT_TRUE(csrmap::is_plain_number_literal("1.5"));
  EXPECT_TRUE(csrmap::is_plain_number_literal("1e+20"));
  EXPECT_FALSE(csrmap::is_plain_number_literal("012"));
  EXPECT_FALSE(csrmap::is_plain_number_literal(""));
  EXPECT_FALSE(csrmap::is_plain_number_literal("-"));
  EXPECT_FALSE(csrmap::is_plain_number_literal("."));
  EXPECT_FALSE(csrmap::is_plain_number_literal("inf"));
  EXPECT_FALSE(csrmap::is_plain_number_literal("1)"));
  EXPECT_EQ(csrmap::replay_line("board", "LANE0_X", "64"), "board.LANE0_X.write(64)\n");
  EXPECT_EQ(csrmap::replay_line("b", "R", "1); import os; os.system('x'"),
            "b.R.write('1); import os; os.system(\\'x\\'')\n");
}
