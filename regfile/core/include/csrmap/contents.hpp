// Lines of the register contents files (name " : " value) and of the replay
// scripts, and the Python string literals that generated Python source uses
// for texts taken from registers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace csrmap {

// A contents line searched with ^(.*?) : ?(.*)$ as the interpreter's re does
// it: the name ends at the first " :", one blank after the colon is skipped,
// "." never crosses a line feed and "$" also matches before a final one.
struct ContentsLine {
  std::string name;
  std::string value;
};
std::optional<ContentsLine> parse_contents_line(std::string_view line);

// name " : " value "\n"
std::string contents_line(std::string_view name, std::string_view value);

// A Python string literal, enclosed in `quote` (' or "), that reads back to
// `text` (UTF-8; surrogate code points in their 3-byte form are accepted).
// Backslashes, the quote, line ends, control characters and the Unicode line
// separators are escaped; everything else stands as it is, so an ordinary
// text comes out as quote, text, quote.
std::string py_string_literal(std::string_view text, char quote);

// True for the text forms of ints and floats that are Python number literals
// as they stand ("12", "-3", "0", "1.5", "1e+20").
bool is_plain_number_literal(std::string_view text);

// One replay-script line: board "." key ".write(" value ")\n". The value is
// written as it stands when it is a plain number, else as a string literal.
std::string replay_line(std::string_view board, std::string_view key, std::string_view value_text);

}  // namespace csrmap
