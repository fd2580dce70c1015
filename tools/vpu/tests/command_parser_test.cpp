// The option parser as one table: every row is a command line, read through
// the same registration a JPEG tool makes, with the values and the messages
// it must give.
#include "command_parser.h"
#include "testkit/capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Holds everything one parse gives back, the captured standard error and the refusals flattened
// into strings, so each row can be checked with plain equality. Members that a row leaves unset
// keep the defaults declared here. threads and images are the exception: with() sets them to 1,
// the defaults this registration passes.
struct Parsed {
  bool version = false;
  const char* input = nullptr;
  const char* output = nullptr;
  bool write = false;
  int threads = 0;
  int images = 0;
  int width = 0;
  int device = 0;
  bool help = false;
  bool write_again = false;  // a second lookup of "-w": finds a left-over repeat
  std::string err;
  std::string bad;    // the int values the tool must refuse: "option value kind;" each
  std::string empty;  // positions of the empty arguments the tool must refuse: "position;" each
};

// The registration order and defaults of a tool: flags, strings and numbers,
// one number without short name ("--width") and one without long name ("-n").
Parsed parse(std::vector<const char*> args) {
  // The parser reads options from argv[1] on, so a program name goes first. This makes a reported
  // position the argument's index in this vector. For example, the row {"", "640"} puts "" at
  // index 1 and expects "1;".
  args.insert(args.begin(), "prog");
  Parsed p;
  // The capture is opened before the parser is built, so anything printed by construction or by
  // any get_option lands in err. An example is the message for a trailing "-d". It is read before
  // the capture goes out of scope.
  testkit::Capture capture(testkit::Stream::err);
  // The values handed back are the pointers stored in args, which point at the row's string
  // literals rather than into this vector. So p.input and p.output stay valid after parse returns.
  command_parser parser(static_cast<int>(args.size()), args.data());
  // The order of these calls is the order of lookups. Bad numbers come out in this order, not in
  // command-line order: "-t" is registered before "-d".
  parser.get_option(p.version, "--version", "-v", "Show version.");
  parser.get_option(p.input, "--input", "-i", "Input file name.", nullptr);
  parser.get_option(p.output, "--output", "-o", "Output file name.", nullptr);
  parser.get_option(p.write, "--write-output", "-w", "Enable write output to file.", false);
  parser.get_option(p.threads, "--thread-num", "-t", "Threads.", 1);
  // nullptr as the long name. Together with "--width" having no short name, this checks that a
  // missing name never matches anything, not even an empty argument.
  parser.get_option(p.images, nullptr, "-n", "Images per thread.", 1);
  parser.get_option(p.width, "--width", nullptr, "The width of input file.", 0);
  parser.get_option(p.device, "--device-id", "-d", "Device.", 0);
  // The same option registered twice. It finds a value only when "-w" appears twice, because the
  // first lookup consumes its occurrence.
  parser.get_option(p.write_again, "--write-output", "-w", "again", false);
  p.err = capture.text();
  // Asked after every registration, the way a tool does, so "-h" anywhere in the line is expected
  // to count.
  p.help = parser.need_help();
  // Each note becomes "option value kind;". An empty value therefore leaves two spaces, as in "-t
  // not a number;".
  for (const command_parser::bad_number& b : parser.bad_numbers())
    p.bad += b.option + " " + b.value +
             (b.kind == command_parser::int_text::not_a_number ? " not a number;" : " out of range;");
  for (const int position : parser.empty_arguments()) p.empty += std::to_string(position) + ";";
  return p;
}

// label names the row in SCOPED_TRACE; want is the expected Parsed built by with().
struct Case {
  const char* label;
  std::vector<const char*> args;
  Parsed want;
};

// A captureless lambda converts to this function pointer. Each row states only what differs from
// the registration's defaults.
Parsed with(void (*set)(Parsed&)) {
  Parsed p;
  p.threads = 1;
  p.images = 1;
  set(p);
  return p;
}

TEST(CommandParser, TableOfCommandLines) {
  // Compared byte for byte. The loop expects it only for rows whose last argument is "-d", the one
  // valued option left with nothing after it.
  const std::string missing_d = "\t Command line intput missed for option \"-d\"\n";
  const Case cases[] = {
      {"no options: defaults", {}, with([](Parsed&) {})},
      {"short name and value", {"-t", "4"}, with([](Parsed& p) { p.threads = 4; })},
      {"long name and value", {"--thread-num", "4"}, with([](Parsed& p) { p.threads = 4; })},
      {"glued value is not recognised", {"-t4"}, with([](Parsed&) {})},
      {"value that starts with a dash is taken", {"-i", "-o", "file.jpg"}, with([](Parsed& p) { p.input = "-o"; })},
      {"flag given twice: second is left over", {"-w", "-w"}, with([](Parsed& p) { p.write = p.write_again = true; })},
      {"flags take no value", {"-w", "5", "-v"}, with([](Parsed& p) { p.write = p.version = true; })},
      {"only the first occurrence counts", {"-t", "2", "-t", "3"}, with([](Parsed& p) { p.threads = 2; })},
      {"lookups run in registration order", {"-d", "3", "-i", "x.jpg", "-n", "9"}, with([](Parsed& p) {
         // The comma operator chains the assignments into one statement inside the row's lambda.
         p.device = 3, p.input = "x.jpg", p.images = 9;
       })},
      {"trailing valued option keeps its default", {"-t", "2", "-d"}, with([](Parsed& p) { p.threads = 2; })},
      {"int with letters behind", {"-t", "4abc"}, with([](Parsed& p) { p.threads = 4; })},
      {"hexadecimal reads as 0", {"-t", "0x10"}, with([](Parsed& p) { p.threads = 0; })},
      {"negative number", {"-t", "-2"}, with([](Parsed& p) { p.threads = -2; })},
      {"leading blanks and plus sign", {"-t", "  +7"}, with([](Parsed& p) { p.threads = 7; })},
      {"too large saturates, noted as typed", {"-t", "99999999999"}, with([](Parsed& p) {
         // 99999999999 is beyond INT_MAX (2147483647), so the value is pinned to INT_MAX and the
         // text is noted exactly as typed.
         p.threads = INT_MAX, p.bad = "-t 99999999999 out of range;";
       })},
      {"one beyond the largest int", {"--thread-num", "2147483648"}, with([](Parsed& p) {
         // 2147483648 is INT_MAX + 1, the smallest value that no longer fits.
         p.threads = INT_MAX, p.bad = "--thread-num 2147483648 out of range;";
       })},
      {"the largest int fits", {"-n", "2147483647"}, with([](Parsed& p) { p.images = INT_MAX; })},
      {"the smallest int fits", {"-n", "-2147483648"}, with([](Parsed& p) { p.images = INT_MIN; })},
      {"too small saturates", {"-n", "-2147483649"}, with([](Parsed& p) {
         // -2147483649 is INT_MIN - 1, so the value is pinned to INT_MIN.
         p.images = INT_MIN, p.bad = "-n -2147483649 out of range;";
       })},
      {"text is 0, noted", {"-t", "many"}, with([](Parsed& p) { p.threads = 0, p.bad = "-t many not a number;"; })},
      {"empty text is 0, noted", {"-t", ""}, with([](Parsed& p) { p.threads = 0, p.bad = "-t  not a number;"; })},
      {"a sign alone is 0, noted", {"--width", "+"}, with([](Parsed& p) { p.bad = "--width + not a number;"; })},
      {"every one noted, in lookup order", {"-d", "x", "-t", "y"}, with([](Parsed& p) {
         // "-d" comes first on the command line, but "-t" is looked up first, so its note leads.
         // device stays 0 because text that is not a number reads as 0.
         p.threads = 0, p.bad = "-t y not a number;-d x not a number;";
       })},
      {"strings and flags are never noted", {"-i", "", "-w"}, with([](Parsed& p) { p.input = "", p.write = true; })},
      // A missing name is kept as "", but an empty argument names no option:
      // it is noted where it stands, and what follows it is left over.
      {"an empty argument matches no missing name", {"", "640"}, with([](Parsed& p) { p.empty = "1;"; })},
      {"an empty argument between a value and a stray one", {"-t", "2", "", "7"}, with([](Parsed& p) {
         // argv is prog, -t, 2, "", 7. The empty argument is at position 3, and "7" after it is
         // read by no option.
         p.threads = 2, p.empty = "3;";
       })},
      {"an empty argument after a flag", {"-w", ""}, with([](Parsed& p) { p.write = true, p.empty = "2;"; })},
      {"every empty argument noted, in command-line order", {"", "--width", "8", ""}, with([](Parsed& p) {
         // Positions 1 and 4. The "--width 8" between them is still read.
         p.width = 8, p.empty = "1;4;";
       })},
      {"an empty argument before a valued option", {"", "-n", "5"}, with([](Parsed& p) {
         // The empty argument at position 1 is not taken for "-n", whose long name is missing; "-n
         // 5" after it is still read.
         p.images = 5, p.empty = "1;";
       })},
      {"an empty value is a value, never noted", {"-i", "", "-o", ""}, with([](Parsed& p) {
         // An empty string right after "-i" or "-o" is consumed as that option's value, so it is
         // never listed among the empty arguments.
         p.input = p.output = "";
       })},
      {"help with an empty argument", {"", "-h"}, with([](Parsed& p) { p.help = true, p.empty = "1;"; })},
      {"no long name: short only", {"-n", "5", "--width", "8"}, with([](Parsed& p) { p.images = 5, p.width = 8; })},
      {"unknown arguments are ignored", {"--hxjpeg-decode", "-x", "-t", "3"}, with([](Parsed& p) { p.threads = 3; })},
      {"help anywhere", {"-t", "3", "-h"}, with([](Parsed& p) { p.threads = 3, p.help = true; })},
      {"long help", {"--help"}, with([](Parsed& p) { p.help = true; })},
      {"case matters", {"-H", "-T", "4"}, with([](Parsed&) {})},
  };
  for (const Case& c : cases) {
    // Every EXPECT below then reports the row's label, since the rows share one test.
    SCOPED_TRACE(c.label);
    Parsed got = parse(c.args);
    EXPECT_EQ(got.version, c.want.version);
    // STREQ treats two null pointers as equal and a null pointer as unequal to any string, which
    // covers options that were never given.
    EXPECT_STREQ(got.input, c.want.input);
    EXPECT_STREQ(got.output, c.want.output);
    EXPECT_EQ(got.write, c.want.write);
    EXPECT_EQ(got.write_again, c.want.write_again);
    EXPECT_EQ(got.threads, c.want.threads);
    EXPECT_EQ(got.images, c.want.images);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.device, c.want.device);
    EXPECT_EQ(got.help, c.want.help);
    EXPECT_EQ(got.bad, c.want.bad);
    EXPECT_EQ(got.empty, c.want.empty);
    // Only a line ending in "-d" leaves a valued option without its value. Rows ending in "-w" or
    // "-h" end in flags.
    const bool trailing_d = !c.args.empty() && std::string(c.args.back()) == "-d";
    EXPECT_EQ(got.err, trailing_d ? missing_d : "");
  }
}

TEST(CommandParser, ValuesPointIntoTheCallersArguments) {
  std::vector<const char*> args = {"prog", "-i", "in.jpg"};
  command_parser parser(3, args.data());
  const char* input = nullptr;
  // true when the option was found, with input set to the same pointer as the argument, not a
  // copy.
  ASSERT_TRUE(parser.get_option(input, "--input", "-i", "in", nullptr));
  EXPECT_EQ(input, args[2]);
  // The occurrence was consumed. A second lookup finds nothing, returns false and stores the given
  // default.
  EXPECT_FALSE(parser.get_option(input, "--input", "-i", "again", nullptr));
  EXPECT_EQ(input, nullptr);  // consumed: a second lookup falls to the default
}

// An option name holding a double quote and a backslash, checking that the missing-value message
// quotes it with both escaped.
TEST(CommandParser, TrailingOptionMessageEscapesQuotes) {
  std::vector<const char*> args = {"prog", "-\"x\\"};
  command_parser parser(2, args.data());
  int v = 7;
  testkit::Capture capture(testkit::Stream::err);
  // No default is passed. The test expects v to keep 7 when the value is missing, so a caller's
  // own initial value survives.
  EXPECT_FALSE(parser.get_option(v, "--long", "-\"x\\", "odd name"));
  EXPECT_EQ(capture.text(), "\t Command line intput missed for option \"-\\\"x\\\\\"\n");
  EXPECT_EQ(v, 7);
}

// The listing prints the options in registration order, after a "-h, --help" line that this
// command line never registered itself.
TEST(CommandParser, HelpListingLayout) {
  std::vector<const char*> args = {"./bin/tool", "-t", "2"};
  command_parser parser(3, args.data());
  bool version = false;
  int threads = 0, images = 0, width = 0;
  parser.get_option(version, "--version", "-v", "Show version.");
  parser.get_option(threads, "--thread-num", "-t", "The number of multi-thread to decode.", 1);
  // A missing name prints as empty on its side of the comma, as the "-n," and "   , --width" lines
  // show.
  parser.get_option(images, nullptr, "-n", "Images per thread.", 1);
  parser.get_option(width, "--width", nullptr, "The width of input file.", 0);
  // Registered only for the listing. This name is wider than the name column, so the help text
  // follows it with no space.
  parser.get_option(width, "--a-very-long-option-name", "-xy", "Overflows.", 0);
  testkit::Capture capture(testkit::Stream::out);
  parser.print_help();
  EXPECT_EQ(capture.text(),
            "usage: ./bin/tool [options ...]\n"
            "options:\n"
            " -h, --help            Print this help information.\n"
            " -v, --version         Show version.\n"
            " -t, --thread-num      The number of multi-thread to decode.\n"
            " -n,                   Images per thread.\n"
            "   , --width           The width of input file.\n"
            " -xy, --a-very-long-option-nameOverflows.\n");
}

// The "-w" before "-h" must not stop help. need_help_and_exit prints and ends the process with the
// given code, so EXPECT_EXIT runs it in a child process.
TEST(CommandParser, NeedHelpAndExitPrintsEverythingRegistered) {
  std::vector<const char*> args = {"tool", "-w", "-h"};
  command_parser parser(3, args.data());
  bool w = false;
  int d = 0;
  parser.get_option(w, "--write-output", "-w", "Enable write output to file.", false);
  parser.get_option(d, "--device-id", "-d", "Select which device to deocde.", 0);
  EXPECT_EXIT(parser.need_help_and_exit(0), testing::ExitedWithCode(0), "");
  // Without -h nothing happens.
  std::vector<const char*> plain = {"tool"};
  command_parser quiet(1, plain.data());
  // Without "-h" the call returns. Reaching SUCCEED shows that code 3 was never used to exit.
  quiet.need_help_and_exit(3);
  SUCCEED();
}

TEST(CommandParser, BrokenArgumentVectors) {
  // One malformed argv per row: what the constructor prints, and whether help still works
  // afterwards.
  struct Row {
    const char* label;
    int argc;
    std::vector<const char*> argv;
    // Passes nullptr explicitly, because the data() of an empty vector is not guaranteed to be
    // null.
    bool null_argv;
    // Only the beginning of the message is compared; the table fixes nothing about what follows
    // it.
    std::string err_prefix;
    // Whether print_help lists --help. For a null entry in the middle the table expects that it
    // does not.
    bool help_registered;
  };
  const Row rows[] = {
      {"argc 0", 0, {"prog"}, false, "error: argc is 0, argv is ", true},
      {"null argv", 2, {}, true, "error: argc is 2, argv is ", true},
      {"null in the middle", 3, {"prog", nullptr, "-h"}, false, "error: argc is 3, and argv[1] is nullptr!\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    testkit::Capture on_parse(testkit::Stream::err);
    command_parser parser(r.argc, r.null_argv ? nullptr : r.argv.data());
    std::string err = on_parse.text();
    EXPECT_EQ(err.substr(0, r.err_prefix.size()), r.err_prefix);
    // For "null in the middle" the "-h" stands after the null entry. The parser must stop there,
    // so help is never asked for.
    EXPECT_FALSE(parser.need_help());  // the "-h" after the null is never seen
    testkit::Capture on_help(testkit::Stream::out);
    parser.print_help();
    std::string help = on_help.text();
    EXPECT_EQ(help.find("--help") != std::string::npos, r.help_registered) << help;
  }
}

}  // namespace
