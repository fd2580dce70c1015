// Fuzz target: a CSV register-definition file as CsrMap.load_csv reads it
// (register rows up to the "[OPTIONS]" marker, option rows after it), and the
// lines of the contents files and replay scripts.
//
// Input: first byte picks the separator, the rest is the file.
#include <cstdint>
#include <string>

#include "csrmap/contents.hpp"
#include "csrmap/csvdefs.hpp"
#include "csrmap/dictexport.hpp"
#include "csrmap/lineparse.hpp"
#include "fuzz_support.hpp"

using namespace csrmap;
using csrmap_fuzz::kClasses;
using csrmap_fuzz::pick_separator;

namespace {

// A Python string literal: quoted, every backslash starts a known escape, no
// raw line end inside.
void check_literal(const std::string& lit, char quote) {
  FUZZ_CHECK(lit.size() >= 2 && lit.front() == quote && lit.back() == quote);
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    const char c = lit[i];
    FUZZ_CHECK(c != '\n' && c != '\r' && c != quote);
    if (c != '\\') continue;
    ++i;
    FUZZ_CHECK(i + 1 < lit.size());
    FUZZ_CHECK(std::string_view("\\nrtxu'\"").find(lit[i]) != std::string_view::npos);
  }
}

void check_row(const RegisterRow& row) {
  if (row.kind != RegisterRow::Kind::registers) return;
  FUZZ_CHECK(row.base == 8 || row.base == 10 || row.base == 16);
  std::size_t used = 0;
  for (const Piece& p : row.pieces) {
    // A piece lies inside the row's word and below the pieces before it.
    FUZZ_CHECK(p.count >= 1);
    FUZZ_CHECK(p.top < row.width);
    FUZZ_CHECK(p.top + 1 >= p.count);
    FUZZ_CHECK(!p.index.empty());
    for (char c : p.index) FUZZ_CHECK(c >= '0' && c <= '9');
    used += p.count;
  }
  FUZZ_CHECK(used <= row.width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const std::string_view sep = pick_separator(data[0]);
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);

  bool options = false;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    end = end == std::string_view::npos ? file.size() : end + 1;
    const std::string_view line = file.substr(start, end - start);
    start = end;

    if (!options) {
      const RegisterRow row = read_register_row(line, sep, kClasses);
      check_row(row);
      if (row.kind == RegisterRow::Kind::marker) options = true;
      // The cells of a row, quoted ones included, join back into the row.
      const std::string_view text = without_byte_order_mark(line);
      std::string joined;
      bool first = true;
      for (const auto& cell : split_row_cells(text, sep)) {
        if (auto m = match_cell(cell, kClasses)) FUZZ_CHECK(!m->name.empty());
        FUZZ_CHECK(unquoted_cell(cell).size() <= cell.size());
        if (!first) joined.append(sep);
        joined.append(cell);
        first = false;
      }
      FUZZ_CHECK(joined == text);
    } else {
      const OptionRow row = read_option_row(line, kClasses);
      FUZZ_CHECK(row.cleaned.find('"') == std::string::npos);
      if (row.matched) FUZZ_CHECK(!row.name.empty());
      (void)is_automation_name(row.name);
    }

    // The same line as a contents line, and written back.
    if (auto entry = parse_contents_line(line)) {
      if (entry->name.find(" :") == std::string::npos && entry->value.find('\n') == std::string::npos) {
        const auto again = parse_contents_line(contents_line(entry->name, entry->value));
        FUZZ_CHECK(again && again->name == entry->name && again->value == entry->value);
      }
    }
    const std::string_view text = line.substr(0, line.size() - (line.ends_with('\n') ? 1 : 0));
    check_literal(py_string_literal(text, '\''), '\'');
    check_literal(py_string_literal(text, '"'), '"');
    const std::string replay = replay_line("board", "KEY", text);
    FUZZ_CHECK(replay.ends_with(")\n"));
    (void)enum_type_text(text);
  }
  return 0;
}
