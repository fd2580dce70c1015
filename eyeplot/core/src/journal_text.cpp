/*
 * Builds the text pieces of the run journal: a script name cut from argument 0, the default log
 * file name, and the time-of-day stamp that stamp_newlines puts in place of each newline.
 */
#include "eyeplot/journal_text.hpp"

namespace eyeplot {

std::string script_name_from_argv0(std::string_view argv0) {
  const auto slash = argv0.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // find, not rfind, so "my.scan.py" keeps only "my", and a leading dot gives an empty name.
  const auto dot = base.find('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

std::string default_log_name(std::string_view start_stamp, std::string_view script) {
  std::string name;
  name.reserve(start_stamp.size() + script.size() + 5);
  name.append(start_stamp).append("_").append(script).append(".log");
  return name;
}

std::string line_stamp(std::string_view time_of_day) {
  std::string stamp = "\n";
  stamp.append(time_of_day).append(">\t");
  return stamp;
}

std::string stamp_newlines(std::string_view data, std::string_view time_of_day) {
  const std::string stamp = line_stamp(time_of_day);
  std::string out;
  // Only a size hint: each newline grows the output by the stamp's length, and the string
  // reallocates as needed.
  out.reserve(data.size() + 16);
  for (char c : data) {
    if (c == '\n')
      out += stamp;
    else
      out += c;
  }
  return out;
}

}  // namespace eyeplot
