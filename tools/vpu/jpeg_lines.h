// Messages of the JPEG tools on standard error, one whole line per write, so
// the lines of several workers never mix mid-line; and the refusal of empty
// arguments and of option values that are not numbers, which both tools share.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "command_parser.h"

// Writes the formatted text and a newline to standard error in one piece.
// It allocates nothing, so it also serves when memory has run out.
__attribute__((format(printf, 1, 2))) inline void say_line(const char* format, ...) {
  char line[8192];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t length = std::min(static_cast<size_t>(n), sizeof line - 2);
  line[length++] = '\n';
  std::fwrite(line, 1, length, stderr);
}

// The text in double quotes, a double quote or backslash in it escaped by a
// backslash (as std::quoted writes it).
inline std::string quoted_text(const std::string& text) {
  std::string q = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Says every int option whose value does not begin with a decimal number or
// does not fit an int, naming the option and the value as typed; false when
// there was one.
inline bool refuse_bad_numbers(const command_parser& parser) {
  for (const command_parser::bad_number& b : parser.bad_numbers())
    say_line("Invalid option value: %s %s is %s", b.option.c_str(), quoted_text(b.value).c_str(),
             b.kind == command_parser::int_text::not_a_number ? "not a number" : "out of range");
  return parser.bad_numbers().empty();
}

// Says every empty argument that no option took as its value (it names no
// option, and a script whose variable came out empty must not run another
// command than it meant), then the bad numbers as above; false when there
// was either.
inline bool refuse_bad_arguments(const command_parser& parser) {
  const std::vector<int> empty = parser.empty_arguments();
  for (const int position : empty)
    say_line("Unknown option \"\" (argument %d): an empty argument names no option", position);
  return refuse_bad_numbers(parser) && empty.empty();
}
