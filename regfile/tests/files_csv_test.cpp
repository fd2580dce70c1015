/*
 * Tests the CSV register-map reader: match_cell's name and index forms, read_register_row's row
 * kinds, address bases, bit positions and refusals, read_option_row's cleaning and matching, and
 * the quote-aware cell split. The last cell of a register row is its description and every cell
 * between the address and the description is a bit cell, so the row width is their count. Pieces
 * are checked by name, by index and by a mask rebuilt from top and count with mask_of. Code points
 * above ASCII count as letters or digits only through a UnicodeClasses hook.
 */
#include <gtest/gtest.h>

#include "csrmap/csvdefs.hpp"

using csrmap::match_cell;
using csrmap::read_option_row;
using csrmap::read_register_row;
using Kind = csrmap::RegisterRow::Kind;

namespace {

// Rebuilds a piece's mask from its highest bit and its bit count. For example, top 6 and count 2
// give ((1<<2)-1)<<5 = 0x60. This holds only while top and count stay below 64.
std::uint64_t mask_of(const csrmap::Piece& p) { return ((std::uint64_t{1} << p.count) - 1) << (p.top + 1 - p.count); }

// A stand-in for the interpreter's tables: e-acute is a letter, U+0663 the digit 3.
bool fake_word(char32_t c) { return c == 0xe9 || c == 0x663; }
int fake_decimal(char32_t c) { return c == 0x663 ? 3 : -1; }
// The hook pairs a word predicate with a decimal-value function and is passed as the last argument
// of match_cell and read_option_row.
const csrmap::UnicodeClasses kFake{&fake_word, &fake_decimal};

}  // namespace

// A leading blank is skipped, and the bracket is read as an index only in the forms "[digits]" and
// "[digits:digits]". With "x[1:]" the upper bound stays and no lower bound is set. An empty cell
// and " - \n" give no match.
TEST(FilesCellPattern, FormsOfACell) {
  auto m = match_cell("lvl[3]");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "lvl");
  EXPECT_EQ(m->upper, "3");
  EXPECT_FALSE(m->lower);

  m = match_cell("mode[1:0]");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "mode");
  EXPECT_EQ(m->upper, "1");
  EXPECT_EQ(m->lower, "0");

  m = match_cell(" RESERVED");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "RESERVED");

  m = match_cell("x[12]");
  EXPECT_EQ(m->upper, "12");
  m = match_cell("x[1:]");
  EXPECT_EQ(m->upper, "1");
  EXPECT_FALSE(m->lower);
  m = match_cell("x[:3]");  // no digits before the colon: the bracket is no index
  EXPECT_EQ(m->name, "x");
  EXPECT_FALSE(m->upper);
  m = match_cell("[3]");
  EXPECT_EQ(m->name, "3");
  EXPECT_FALSE(match_cell(""));
  EXPECT_FALSE(match_cell(" - \n"));
}

TEST(FilesCellPattern, UnicodeClassesComeFromTheHook) {
  EXPECT_FALSE(match_cell("\xc3\xa9"));  // ASCII only by default
  // Under the hook the accented letter joins the name, and the hook's digit comes back in upper as
  // its decimal value "3".
  auto m = match_cell("r\xc3\xa9g[\xd9\xa3]", kFake);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "r\xc3\xa9g");
  EXPECT_EQ(m->upper, "3");
}

// Eight bit cells make width 8, so en takes bit 7 (0x80) and mode[1:0] takes bits 6 and 5 (0x60).
// The empty cell after it adds no bit, RESERVED takes bit 4 without giving a piece, and
// lvl[3]..lvl[0] take bits 3..0. That leaves six pieces. A cell with no index gets index "0", and
// a range gets its lower bound.
TEST(FilesRegisterRow, WorkedExampleFirstRow) {
  const auto row = read_register_row("0x10,en,mode[1:0],,RESERVED,lvl[3],lvl[2],lvl[1],lvl[0],Main control\n", ",");
  ASSERT_EQ(row.kind, Kind::registers);
  EXPECT_EQ(row.address, "0x10");
  EXPECT_EQ(row.base, 16);
  EXPECT_EQ(row.width, 8u);
  EXPECT_EQ(row.description, "Main control\n");
  ASSERT_EQ(row.pieces.size(), 6u);
  const std::vector<std::tuple<std::string, std::uint64_t, std::string>> want{{"en", 0x80, "0"},  {"mode", 0x60, "0"},
                                                                              {"lvl", 0x08, "3"}, {"lvl", 0x04, "2"},
                                                                              {"lvl", 0x02, "1"}, {"lvl", 0x01, "0"}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(row.pieces[k].name, std::get<0>(want[k]));
    EXPECT_EQ(mask_of(row.pieces[k]), std::get<1>(want[k]));
    EXPECT_EQ(row.pieces[k].index, std::get<2>(want[k]));
  }
}

TEST(FilesRegisterRow, WorkedExampleOctalAndSpareRows) {
  // The leading 0 of "011" selects base 8. lvl[5:4] is placed at the top as bits 7 and 6 (0xc0)
  // with index "4", and RESERVED[5:0] fills the rest without a piece.
  auto row = read_register_row("011,lvl[5:4],RESERVED[5:0],,,,,,,Level high bits\n", ",");
  EXPECT_EQ(row.base, 8);
  ASSERT_EQ(row.pieces.size(), 1u);
  EXPECT_EQ(mask_of(row.pieces[0]), 0xc0u);
  EXPECT_EQ(row.pieces[0].index, "4");

  // The description is never a bit cell, even with free positions left.
  row = read_register_row("21,flag,,,,,,,,Spare bits\n", ",");
  EXPECT_EQ(row.base, 10);
  ASSERT_EQ(row.pieces.size(), 1u);
  EXPECT_EQ(row.pieces[0].name, "flag");
  EXPECT_EQ(mask_of(row.pieces[0]), 0x80u);
}

// A row is skipped when it is one character plus its line end, has no separator, or has an empty
// first cell. It is the options marker when its first cell is "[OPTIONS]" in any case. Any text
// after the bracket makes it a register row.
TEST(FilesRegisterRow, SkipsAndMarker) {
  EXPECT_EQ(read_register_row("a\n", ",").kind, Kind::skip);
  EXPECT_EQ(read_register_row("\xc3\xa9\n", ",").kind, Kind::skip);  // two code points
  EXPECT_EQ(read_register_row("no separator\n", ",").kind, Kind::skip);
  EXPECT_EQ(read_register_row(",a,b\n", ",").kind, Kind::skip);
  EXPECT_EQ(read_register_row("[OPTIONS],,,\n", ",").kind, Kind::marker);
  EXPECT_EQ(read_register_row("[options],\n", ",").kind, Kind::marker);
  EXPECT_EQ(read_register_row("[OPTIONS]", ",").kind, Kind::marker);
  EXPECT_EQ(read_register_row("[OPTIONS]\n", ",").kind, Kind::skip);           // the line end belongs to the cell
  EXPECT_EQ(read_register_row("[OPT\xc4\xb1ONS];x", ";").kind, Kind::marker);  // dotless i upper-cases to I
  EXPECT_EQ(read_register_row("[OPTIONS]x,", ",").kind, Kind::registers);
}

TEST(FilesRegisterRow, PositionsAndIndexes) {
  // A reversed range takes no position; the next cell takes the same one.
  auto row = read_register_row("1,a[0:3],b,,d\n", ",");
  ASSERT_EQ(row.pieces.size(), 1u);
  EXPECT_EQ(row.pieces[0].name, "b");
  EXPECT_EQ(mask_of(row.pieces[0]), 0x4u);
  // A cell wider than what remains keeps the bits down to bit 0.
  row = read_register_row("1,a,w[7:0],x,d\n", ",");
  ASSERT_EQ(row.pieces.size(), 2u);  // x finds no position left
  EXPECT_EQ(mask_of(row.pieces[1]), 0x3u);
  EXPECT_EQ(row.pieces[1].index, "0");
  // Leading zeros of an index are dropped: "007" gives "7" and "00" gives "0".
  row = read_register_row("1,a[007],b[00:0],d\n", ",");
  EXPECT_EQ(row.pieces[0].index, "7");
  EXPECT_EQ(row.pieces[1].index, "0");
  // Lower-case reserved word is a register name.
  row = read_register_row("1,reserved,d\n", ",");
  EXPECT_EQ(row.pieces.at(0).name, "reserved");
  // Multi-character separator.
  row = read_register_row("0x2;;a;;b;;desc", ";;");
  ASSERT_EQ(row.pieces.size(), 2u);
  EXPECT_EQ(row.description, "desc");
}

// Both rows hold only an address and one more cell. The expectations set no_bit_cells for "Main"
// but not for "--", which still yields no pieces.
TEST(FilesRegisterRow, NoBitCells) {
  auto row = read_register_row("0x10,Main\n", ",");
  EXPECT_EQ(row.width, 0u);
  EXPECT_TRUE(row.no_bit_cells);
  row = read_register_row("0x10,--\n", ",");
  EXPECT_FALSE(row.no_bit_cells);
  EXPECT_TRUE(row.pieces.empty());
}

TEST(FilesRegisterRow, WideRowsReachBeyondSixtyFourBits) {
  std::string line = "0";
  for (int k = 0; k < 70; ++k) line += k == 0 ? ",top" : ",";
  line += ",d";
  // Seventy bit cells give top 69, past the 64 bits of a mask, so top and count are checked
  // directly rather than through mask_of.
  const auto row = read_register_row(line, ",");
  EXPECT_EQ(row.width, 70u);
  ASSERT_EQ(row.pieces.size(), 1u);
  EXPECT_EQ(row.pieces[0].top, 69u);
  EXPECT_EQ(row.pieces[0].count, 1u);
}

TEST(FilesRegisterRow, BitsBeyondARegisterRefuseTheRow) {
  // "1," followed by 1025 commas and "d" leaves 1025 empty cells between the address and the
  // description.
  const std::string wide = "1," + std::string(1025, ',') + "d\n";  // 1025 empty bit cells
  struct Case {
    const char* name;
    std::string line;
    std::string refused;  // empty: the row loads
  };
  // The limit is 1024 bits, numbered 0 to 1023. Reserved bits and a piece left without a position
  // are not held to it. A refused row keeps its kind but loses all its pieces.
  const Case cases[] = {
      {"index far beyond", "1,a,w[99999999999999999999999:99999999999999999999990],d\n",
       "bit 99999999999999999999990 of register w is beyond the 1024 bits a register can carry"},
      {"index just beyond", "1,a[1024],d\n", "bit 1024 of register a is beyond the 1024 bits a register can carry"},
      {"range reaching beyond", "1,a[1025:1023],,,d\n", "bit 1025 of register a is beyond"},
      {"last bit carried into a new digit", "1,a[1000:999],,d\n", ""},
      {"last bit beyond after a carry", "1,a[9999:9998],,d\n", "bit 9999 of register a is beyond"},
      {"row one cell too wide", wide, "a row of 1025 bit cells is wider than the 1024 bits a register can carry"},
      {"widest index", "1,a[1023],d\n", ""},
      {"reserved bits beyond", "1,RESERVED[99999999999],d\n", ""},
      {"piece without a position", "1,a,w[7:0],x[99999999999],d\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto row = read_register_row(k.line, ",");
    EXPECT_EQ(row.kind, Kind::registers);
    if (k.refused.empty()) {
      EXPECT_EQ(row.refused, "");
      continue;
    }
    // rfind with position 0 only matches at the start, so the refusal message must begin with the
    // expected text.
    EXPECT_EQ(row.refused.rfind(k.refused, 0), 0u) << row.refused;
    EXPECT_TRUE(row.pieces.empty());
  }
}

TEST(FilesOptionRow, CleaningAndPattern) {
  // Cleaning drops the quotes, the trailing empty cells and the line end. The name is then split
  // from the option by a dot or a separator, and the option from the argument by "=". The argument
  // keeps its trailing blanks.
  auto r = read_option_row("lvl,\"type=STEP(0,63,1)\",,,,,,,,\n");
  EXPECT_EQ(r.cleaned, "lvl,type=STEP(0,63,1)");
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(r.name, "lvl");
  EXPECT_EQ(r.option, "type");
  EXPECT_EQ(r.argument, "STEP(0,63,1)");

  r = read_option_row("mode.rd_op = value*2  \n");
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(r.name, "mode");
  EXPECT_EQ(r.option, "rd_op");
  EXPECT_EQ(r.argument, "value*2  ");

  r = read_option_row("_ATP_,=5\n");
  ASSERT_TRUE(r.matched);
  EXPECT_FALSE(r.option);
  EXPECT_EQ(r.argument, "5");

  // Here "a" fails to lead to a match, so the name becomes "b".
  r = read_option_row("a.b,c=1\n");  // the first name that leads to a match
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(r.name, "b");
  EXPECT_EQ(r.option, "c");

  r = read_option_row("no equals sign here\n");
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.cleaned, "no equals sign here");
  r = read_option_row(",,,,\n");
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.cleaned, "");
  // A blank inside the option ("type x") is not accepted, so the row is left unmatched.
  r = read_option_row("lvl,type x= 3\n");
  EXPECT_FALSE(r.matched);
  r = read_option_row("r,\xc3\xa9t=1", kFake);
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(r.option, "\xc3\xa9t");
}

// The name must be exactly "_ATP_", compared without regard to case.
TEST(FilesOptionRow, AutomationName) {
  EXPECT_TRUE(csrmap::is_automation_name("_ATP_"));
  EXPECT_TRUE(csrmap::is_automation_name("_atp_"));
  EXPECT_FALSE(csrmap::is_automation_name("_ATP"));
  EXPECT_FALSE(csrmap::is_automation_name("ATP__"));
}

TEST(FilesRegisterRow, QuotedCellsAndTheByteOrderMark) {
  struct Row {
    const char* label;
    std::string_view line, sep;
    std::vector<std::string_view> cells;
  };
  // A cell that opens with a quote keeps separators and doubled quotes inside it, and text after
  // its closing quote joins the same cell. A quote that is never closed, or one in the middle of a
  // cell, leaves the split as if it were plain text.
  const Row rows[] = {
      {"plain", "1,a,b,desc\n", ",", {"1", "a", "b", "desc\n"}},
      {"quoted description", "1,a,\"x, y\"\n", ",", {"1", "a", "\"x, y\"\n"}},
      {"quote inside", "1,a,\"x \"\"q\"\", y\",z", ",", {"1", "a", "\"x \"\"q\"\", y\"", "z"}},
      {"text after the closing quote", "1,\"a,b\"c,d", ",", {"1", "\"a,b\"c", "d"}},
      {"quote never closed", "1,\"a,b\n", ",", {"1", "\"a", "b\n"}},
      {"quote inside a cell", "1,a\"b,c\",d", ",", {"1", "a\"b", "c\"", "d"}},
      {"separator of two characters", "1::\"a::b\"::c", "::", {"1", "\"a::b\"", "c"}},
      {"empty quoted cell", "1,\"\",d", ",", {"1", "\"\"", "d"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(csrmap::split_row_cells(r.line, r.sep), r.cells);
  }
  // A row whose description holds the separator keeps its N bit cells.
  const auto row = read_register_row("0x10,a,b,\"d, e\"\n", ",");
  EXPECT_EQ(row.width, 2u);
  ASSERT_EQ(row.pieces.size(), 2u);
  EXPECT_EQ(mask_of(row.pieces[0]), 0x2u);
  EXPECT_EQ(row.description, "\"d, e\"\n");

  // The mark is removed only when all three of its bytes are there. The two-byte prefix comes back
  // unchanged.
  EXPECT_EQ(csrmap::without_byte_order_mark("\xEF\xBB\xBF"
                                            "0x10,a,d"),
            "0x10,a,d");
  EXPECT_EQ(csrmap::without_byte_order_mark("0x10,a,d"), "0x10,a,d");
  EXPECT_EQ(csrmap::without_byte_order_mark("\xEF\xBB"), "\xEF\xBB");
}

// A spreadsheet told to quote every text cell quotes the address and the
// marker too: they read as their text, the bit cells as the plain row's.
TEST(FilesRegisterRow, EveryTextCellQuoted) {
  struct Row {
    const char* label;
    std::string_view line;
    Kind kind;
    std::string address;  // for a register row
    int base;
  };
  // The address is read unquoted before its base is chosen, so "\"0x1\"0" reads as "0x10", base
  // 16. An address whose quote never closes keeps the quote and falls to base 10, as does the
  // header's "Address". An empty quoted address is skipped.
  const Row rows[] = {
      {"hexadecimal address", "\"0x10\",\"en\",\"mode[1:0]\",,\"d\"\n", Kind::registers, "0x10", 16},
      {"octal address", "\"011\",\"en\",,,\"d\"\n", Kind::registers, "011", 8},
      {"decimal address", "\"21\",\"en\",,,\"d\"\n", Kind::registers, "21", 10},
      {"quote inside the address", "\"0x1\"\"0\",\"en\",,,\"d\"\n", Kind::registers, "0x1\"0", 16},
      {"text after the closing quote", "\"0x1\"0,\"en\",,,\"d\"\n", Kind::registers, "0x10", 16},
      {"address quote never closed", "\"0x10,a,,d\n", Kind::registers, "\"0x10", 10},
      {"header row", "\"Address\",\"bit 2\",\"bit 1\",\"bit 0\",\"Description\"\n", Kind::registers, "Address", 10},
      {"marker", "\"[OPTIONS]\",,,\n", Kind::marker, "", 0},
      {"marker in lower case", "\"[options]\",\"\",,\n", Kind::marker, "", 0},
      {"marker on the last line", "\"[OPTIONS]\"", Kind::marker, "", 0},
      {"marker alone with its line end", "\"[OPTIONS]\"\n", Kind::skip, "", 0},
      {"empty quoted address", "\"\",\"en\",\"d\"\n", Kind::skip, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const auto row = read_register_row(r.line, ",");
    EXPECT_EQ(row.kind, r.kind);
    if (r.kind != Kind::registers) continue;
    EXPECT_EQ(row.address, r.address);
    EXPECT_EQ(row.base, r.base);
  }
  // The bit cells give the plain row's pieces.
  const auto plain = read_register_row("0x10,en,mode[1:0],,RESERVED,lvl[3],lvl[2],lvl[1],lvl[0],Main control\n", ",");
  const auto quoted = read_register_row(
      "\"0x10\",\"en\",\"mode[1:0]\",,\"RESERVED\",\"lvl[3]\",\"lvl[2]\",\"lvl[1]\",\"lvl[0]\",\"Main control\"\n",
      ",");
  EXPECT_EQ(quoted.width, plain.width);
  ASSERT_EQ(quoted.pieces.size(), plain.pieces.size());
  for (std::size_t k = 0; k < plain.pieces.size(); ++k) {
    EXPECT_EQ(quoted.pieces[k].name, plain.pieces[k].name);
    EXPECT_EQ(mask_of(quoted.pieces[k]), mask_of(plain.pieces[k]));
    EXPECT_EQ(quoted.pieces[k].index, plain.pieces[k].index);
  }
  EXPECT_EQ(quoted.description, "\"Main control\"\n");  // the description is kept as read
}

TEST(FilesRegisterRow, UnquotedCell) {
  // Enclosing quotes are removed, doubled quotes become one, and text after the closing quote is
  // kept. An unclosed opening quote or a quote inside the cell leaves the text as it is.
  const std::pair<std::string_view, std::string> cells[] = {
      {"0x10", "0x10"},   {"\"0x10\"", "0x10"}, {"\"a\"\"b\"", "a\"b"}, {"\"a\"b", "ab"},
      {"\"\"", ""},       {"\"open", "\"open"}, {"a\"b\"", "a\"b\""},   {"", ""},
      {"\"x\"\n", "x\n"}, {"\"a,b\"", "a,b"},
  };
  for (const auto& [cell, text] : cells) EXPECT_EQ(csrmap::unquoted_cell(cell), text) << cell;
}
