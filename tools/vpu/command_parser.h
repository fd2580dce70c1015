// command_parser: the small option registry of vidrig's tools.
//
// A caller builds it over argc/argv, asks for every option exactly once with
// get_option (long name, short name, one-line description) and finally asks
// whether help was requested. Each lookup removes from the parser's own copy
// of the argument list what it consumed; the caller's argv is never touched.
// Arguments nobody claims are ignored, so one command line can carry options
// for several tools; only an empty argument, which names no option (not even
// one registered without a short or a long name), is noted for the tool to
// refuse. Registration order is the order of the help listing.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

class command_parser {
 public:
  command_parser(int argc, const char* const argv[]) : help_(false), argc_(argc) {
    if (argc <= 0 || argv == nullptr) {
      std::cerr << "error: argc is " << argc << ", argv is " << static_cast<const void*>(argv) << std::endl;
    } else {
      for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) {
          std::cerr << "error: argc is " << argc << ", and "
                    << "argv[" << i << "] is nullptr!" << std::endl;
          return;  // the entries before i stay; help is not registered
        }
        argv_.push_back(argv[i]);
        position_.push_back(i);
      }
    }
    get_option(help_, "--help", "-h", "Print this help information.");
  }
  command_parser(const command_parser&) = delete;
  command_parser& operator=(const command_parser&) = delete;

  // Registers the option and looks for it. A bool is a flag (never takes a
  // value); any other type takes the argument that follows the option.
  // Returns true when the option was found and, for a valued option, its
  // value was taken.
  template <typename T>
  bool get_option(T& out, const char* long_name, const char* short_name, const char* description) {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, const char*>,
                  "options are bool, int or const char*");
    const std::string long_text = long_name != nullptr ? long_name : "";
    const std::string short_text = short_name != nullptr ? short_name : "";
    long_option_.push_back(long_text);
    short_option_.push_back(short_text);
    description_.push_back(description != nullptr ? description : "");
    if (is_bool_type(out)) set_bool_type_to_false(out);

    for (size_t i = 1; i < argv_.size(); ++i) {
      // A missing name is stored as "", but an empty argument names nothing.
      if (argv_[i][0] == '\0' || (long_text != argv_[i] && short_text != argv_[i])) continue;
      const char* given = argv_[i];
      erase(i);
      if constexpr (std::is_same_v<T, bool>) {
        out = true;
        return true;
      } else {
        if (i >= argv_.size()) {
          std::cerr << "\t Command line intput missed for option " << std::quoted(given) << std::endl;
          return false;
        }
        string_convert(out, argv_[i]);
        if constexpr (std::is_same_v<T, int>) {
          const int_text kind = classify_int_text(argv_[i]);
          if (kind != int_text::fits) bad_numbers_.push_back({given, argv_[i], kind});
        }
        erase(i);
        return true;
      }
    }
    return false;
  }

  // The same lookup; when it reports false, out takes default_value.
  template <typename T1, typename T2>
  bool get_option(T1& out, const char* long_name, const char* short_name, const char* description,
                  const T2& default_value) {
    const bool found = get_option(out, long_name, short_name, description);
    if (!found) out = static_cast<T1>(default_value);
    return found;
  }

  // Value conversions. Numbers are read from the start of the text (leading
  // white space and a sign accepted) up to the first character that does not
  // belong to them; the rest is ignored. Out-of-range numbers saturate.
  static void string_convert(int& out, const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    if (v > std::numeric_limits<int>::max())
      out = std::numeric_limits<int>::max();
    else if (v < std::numeric_limits<int>::min())
      out = std::numeric_limits<int>::min();
    else
      out = static_cast<int>(v);
  }
  static void string_convert(long& out, const char* text) { out = std::strtol(text, nullptr, 10); }
  static void string_convert(long long& out, const char* text) { out = std::strtoll(text, nullptr, 10); }
  static void string_convert(unsigned long& out, const char* text) { out = std::strtoul(text, nullptr, 10); }
  static void string_convert(unsigned long long& out, const char* text) { out = std::strtoull(text, nullptr, 10); }
  static void string_convert(float& out, const char* text) { out = std::strtof(text, nullptr); }
  static void string_convert(double& out, const char* text) { out = std::strtod(text, nullptr); }
  static void string_convert(long double& out, const char* text) { out = std::strtold(text, nullptr); }
  static void string_convert(std::string& out, const char* text) { out = text; }
  static void string_convert(bool& out, const char* text) {
    const std::string t = text;
    out = !(t.empty() || t == "0" || t == "false");
  }
  static void string_convert(const char*& out, const char* text) { out = text; }

  // How string_convert reads an int text: a decimal number at its start
  // (after white space and a sign) that fits an int, one that does not fit
  // (taken as the nearest int), or no number at all (taken as 0).
  enum class int_text { fits, out_of_range, not_a_number };
  static int_text classify_int_text(const char* text) {
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    const bool range_error = errno == ERANGE;
    errno = saved;
    if (end == text) return int_text::not_a_number;
    if (range_error || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return int_text::out_of_range;
    return int_text::fits;
  }

  // An int option whose value does not begin with a decimal number or does
  // not fit an int, as typed on the command line. The parser takes such a
  // value as string_convert reads it and says nothing; the tool refuses it.
  struct bad_number {
    std::string option;  // as given: the long or the short name
    std::string value;
    int_text kind;  // out_of_range or not_a_number
  };
  const std::vector<bad_number>& bad_numbers() const { return bad_numbers_; }

  // The positions in the caller's argv of the empty arguments that no lookup
  // took as a value, in command-line order. The parser matches them with no
  // option and says nothing; the tool refuses them.
  std::vector<int> empty_arguments() const {
    std::vector<int> found;
    for (size_t i = 1; i < argv_.size(); ++i)
      if (argv_[i][0] == '\0') found.push_back(position_[i]);
    return found;
  }

  template <typename T>
  static bool is_bool_type(const T&) {
    return std::is_same_v<T, bool>;
  }
  template <typename T>
  static void set_bool_type_to_false(T& out) {
    if constexpr (std::is_same_v<T, bool>) out = false;
  }

  void print_help() const {
    const std::ios::fmtflags flags = std::cout.flags();
    std::cout << "usage: " << (argv_.empty() ? "" : argv_[0]) << " [options ...]" << std::endl;
    std::cout << "options:" << std::endl;
    for (size_t i = 0; i < long_option_.size(); ++i) {
      std::cout << " " << std::left << std::setw(2) << short_option_[i] << ", " << std::setw(18) << long_option_[i]
                << description_[i] << std::endl;
    }
    std::cout.flags(flags);
  }
  bool need_help() const { return help_; }
  void need_help_and_exit(int code) const {
    if (!help_) return;
    print_help();
    std::exit(code);
  }

 private:
  void erase(size_t i) {
    argv_.erase(argv_.begin() + static_cast<std::ptrdiff_t>(i));
    position_.erase(position_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  bool help_;
  [[maybe_unused]] int argc_;
  std::vector<const char*> argv_;
  std::vector<std::string> long_option_;
  std::vector<std::string> short_option_;
  std::vector<std::string> description_;
  std::vector<bad_number> bad_numbers_;
  std::vector<int> position_;  // of each argv_ element in the caller's argv
};
