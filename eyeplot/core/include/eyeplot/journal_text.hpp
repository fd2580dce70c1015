// Text rules of the run journal: script name, default log name, line stamps.
#pragma once

#include <string>
#include <string_view>

namespace eyeplot {

// The last component of argument 0 (after its last '/' or '\'), cut before
// its first '.': "/home/u/my.scan.py" gives "my".
std::string script_name_from_argv0(std::string_view argv0);

// "<start stamp>_<script>.log".
std::string default_log_name(std::string_view start_stamp, std::string_view script);

// The prefix that follows every newline written to the log: "\n<time>>\t".
std::string line_stamp(std::string_view time_of_day);

// `data` with every newline replaced by line_stamp(time_of_day).
std::string stamp_newlines(std::string_view data, std::string_view time_of_day);

}  // namespace eyeplot
