/*
 * Tests the text written by the dictionary export: the hexadecimal and binary number forms, the
 * table and names rows, and the Register entry lines with their quoted options.
 */
#include <gtest/gtest.h>

#include "csrmap/dictexport.hpp"

// hex04 pads the magnitude to four digits and puts any sign in front. int2bin pads to the width
// and grows when the value needs more digits. A minus takes one of the width's places, so -5 at
// width 8 gives "-0000101". INT64_MIN gives a sign and 64 digits.
TEST(FilesDict, NumberForms) {
  EXPECT_EQ(csrmap::py_hex(0x1020), "0x1020");
  EXPECT_EQ(csrmap::py_hex(0), "0x0");
  EXPECT_EQ(csrmap::py_hex(-5), "-0x5");
  EXPECT_EQ(csrmap::hex04(0x10), "0010");
  EXPECT_EQ(csrmap::hex04(0x12345), "12345");
  EXPECT_EQ(csrmap::hex04(-5), "-005");
  EXPECT_EQ(csrmap::int2bin(5, 8), "00000101");
  EXPECT_EQ(csrmap::int2bin(300, 8), "100101100");
  EXPECT_EQ(csrmap::int2bin(-5, 8), "-0000101");
  EXPECT_EQ(csrmap::int2bin(0, 0), "0");
  EXPECT_EQ(csrmap::int2bin(INT64_MIN, 0).size(), 65u);
}

TEST(FilesDict, TableAndNamesRows) {
  EXPECT_EQ(csrmap::table_row(0x10, 0xff, "REG", 5, 8), "0x0010,0x00ff,REG,0x0005,5,b'00000101'\n");
  EXPECT_EQ(csrmap::names_row("1020", "ffff", "LANE0_X"), "0x1020,0xffff,\"LANE0_X\"\n");
}

// Options are appended after the three numbers in a fixed order: rd_op, wr_op, then type.
// enum_type_text swaps only the outer pair of braces for parentheses and puts "ENUM" before the
// text. Quotes in both the name and the option are escaped.
TEST(FilesDict, EntryLines) {
  csrmap::EntryOptions none;
  EXPECT_EQ(csrmap::dict_opening("regs"), "regs = {\n");
  EXPECT_EQ(csrmap::dict_entry_line("reg16B", "0x8", "0xf", "8", none), "\t'reg16B'\t: Register(0x8,0xf,8),\n");
  EXPECT_EQ(csrmap::dict_add_bits_line("regs", "reg16B", "0x9", "0xfe", "1"), "regs['reg16B'].add_bits(0x9,0xfe,1)\n");

  csrmap::EntryOptions o;
  o.rd_op = "value*2";
  o.wr_op = "value/2";
  EXPECT_EQ(csrmap::dict_entry_line("r", "0x1", "0x1", "0", o),
            "\t'r'\t: Register(0x1,0x1,0, rd_op = \"value*2\", wr_op = \"value/2\"),\n");
  o.type_text = csrmap::step_type_text("0", "63", "1");
  EXPECT_EQ(csrmap::dict_entry_line("r", "0x1", "0x1", "0", o),
            "\t'r'\t: Register(0x1,0x1,0, rd_op = \"value*2\", wr_op = \"value/2\", type = \"STEP(0,63,1)\"),\n");
  EXPECT_EQ(csrmap::enum_type_text("{'a': 1, 'b': 2}"), "ENUM('a': 1, 'b': 2)");
  EXPECT_EQ(csrmap::enum_type_text("{'{a}': 1}"), "ENUM('{a}': 1)");
  EXPECT_EQ(csrmap::enum_type_text("x{y}z"), "ENUMx(y)z");

  csrmap::EntryOptions hostile;
  hostile.rd_op = "x\"); import os #";
  EXPECT_EQ(csrmap::dict_entry_line("it's", "0x1", "0x1", "0", hostile),
            "\t'it\\'s'\t: Register(0x1,0x1,0, rd_op = \"x\\\"); import os #\"),\n");
}
