// Command line of the copy test: the option table and the help text.
#include "opt.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// The val of each entry is the short letter in the optstring of getopt_long, so one switch case
// serves both forms. The all-null last entry ends the scans of getopt_long and option_name.
const struct option kLong[] = {{"local", required_argument, nullptr, 'l'},  {"peer", required_argument, nullptr, 'p'},
                               {"server", required_argument, nullptr, 'S'}, {"port", required_argument, nullptr, 'P'},
                               {"times", required_argument, nullptr, 't'},  {"size", required_argument, nullptr, 's'},
                               {"switch", required_argument, nullptr, 'w'}, {"bar", required_argument, nullptr, 'b'},
                               {"reverse", no_argument, nullptr, 'r'},      {"check", no_argument, nullptr, 'c'},
                               {"endless", no_argument, nullptr, 'e'},      {"full-addr", no_argument, nullptr, 'f'},
                               {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};

// "-s (--size)": how a refusal names the option, whichever form was typed.
void option_name(int c, char* out, size_t size) {
  // The scan matches by letter: 'w' gives "-w (--switch)". A letter with no entry falls back to
  // "-w" alone. Text longer than size is cut short by snprintf.
  for (const struct option* o = kLong; o->name; ++o)
    if (o->val == c) {
      snprintf(out, size, "-%c (--%s)", c, o->name);
      return;
    }
  snprintf(out, size, "-%c", c);
}

// The int of a decimal option, or the process ends with the refusal.
int decimal_or_exit(const char* prog, int c, const char* text) {
  // This holds the longest name, "-f (--full-addr)", which is 16 characters.
  char name[32];
  option_name(c, name, sizeof name);
  long long v = 0;
  // The range is the whole int, so this only refuses text that is not an int. Option-specific
  // limits are not checked here.
  if (!p2p_decimal_option(prog, name, text, INT_MIN, INT_MAX, &v)) exit(EXIT_FAILURE);
  return static_cast<int>(v);
}

// -b: "0x" and hexadecimal digits up to 64 bits; text without the prefix
// leaves the base as it was. Anything else after "0x" ends the process.
void remote_base_or_exit(const char* prog, const char* text, uint64_t* base) {
  // Only a lowercase "0x" counts as the prefix. "0X10" or "16" leave *base as it was.
  if (text[0] != '0' || text[1] != 'x') return;
  const char* digits = text + 2;
  // Bare "0x" is refused, and so is "0x1g", because every digit must be hexadecimal.
  bool hex = *digits != '\0';
  for (const char* d = digits; *d; ++d) hex = hex && isxdigit(static_cast<unsigned char>(*d));
  // errno is cleared first, so ERANGE can only come from this strtoull call. Seventeen significant
  // hex digits overflow and are refused.
  errno = 0;
  unsigned long long v = hex ? strtoull(digits, nullptr, 16) : 0;
  if (!hex || errno == ERANGE) {
    char name[32];
    option_name('b', name, sizeof name);
    fprintf(stderr, "%s: %s '%s' is not a hexadecimal number of at most 64 bits\n", prog, name, text);
    exit(EXIT_FAILURE);
  }
  *base = v;
}

}  // namespace

extern "C" {

int p2p_decimal_option(const char* prog, const char* option, const char* text, long long lo, long long hi,
                       long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  // The text is refused if it has no digits, has characters after the number ("12abc"), overflows,
  // or falls outside lo..hi. Leading blanks and a sign are accepted, because strtoll skips them.
  if (end == text || *end || errno == ERANGE || v < lo || v > hi) {
    fprintf(stderr, "%s: %s '%s' is not a decimal number from %lld to %lld\n", prog, option, text, lo, hi);
    return 0;
  }
  *out = v;
  return 1;
}

void print_usage(const char* prog) {
  printf("Usage: %s [-l LOCAL_DEVICE] [-p PEER_DEVICE] [-s SERVER_ADDRESS] [-t TIMES] [-d DATA_SIZE] [-rh]\n", prog);
  printf("Options:\n");
  printf("  -h, --help       Show this help message and exit.\n");
  printf("  -l, --local      Specify local device ID.\n");
  printf("  -p, --peer       Specify peer device ID.\n");
  printf("  -S, --server     Specify remote server's address.\n");
  printf("  -P, --Port       Specify remote server's port, default 9600.\n");
  printf("  -t, --times      Specify copy times, default 1.\n");
  printf("  -r, --reverse    Specify copy direction from peer to local, default local to peer.\n");
  printf("  -s, --size       Specify copy data size (Byte), default 128MB, no more than 1024MB.\n");
  printf("  -w, --switch     Specify switch type, 0 - normal, 1 - quarn, 2 - halvo, default 0.\n");
  printf("  -c, --check      Check copy result if set.\n");
  printf("  -b, --bar        Specify remote base of peer device.\n");
  printf("  -f, --full-addr  Specify full address test mode.\n");
  printf("  -e, --endless    Specify run test endless.\n");
}

void parse_opts(int argc, char** argv, p2p_options* opts) {
  // If argv[0] is absent, messages use "sdmap2p" as the program name.
  const char* prog = argc > 0 && argv[0] ? argv[0] : "sdmap2p";
  // The harness may parse several vectors in one process: start over each time.
  optind = 0;
  int c;
  // A letter followed by ':' takes an argument, matching the required_argument entries of kLong.
  while ((c = getopt_long(argc, argv, "l:p:S:P:t:s:w:b:rcefh", kLong, nullptr)) != -1) {
    switch (c) {
      case 'l':
        opts->local = decimal_or_exit(prog, 'l', optarg);
        break;
      case 'p':
        opts->peer = decimal_or_exit(prog, 'p', optarg);
        break;
      case 'S':
        opts->server = optarg;
        break;
      case 'P':
        opts->port = decimal_or_exit(prog, 'P', optarg);
        break;
      case 't':
        opts->times = decimal_or_exit(prog, 't', optarg);
        break;
      case 's':
        // The int value is sign-extended to 64 bits, so -1 becomes 2^64 − 1. The largest positive
        // size is 2147483647.
        opts->size = static_cast<uint64_t>(static_cast<int64_t>(decimal_or_exit(prog, 's', optarg)));
        break;
      case 'w':
        opts->switch_type = decimal_or_exit(prog, 'w', optarg);
        break;
      case 'b':
        // An argument without the "0x" prefix leaves remote_base at its preset value.
        remote_base_or_exit(prog, optarg, &opts->remote_base);
        break;
      case 'r':
        opts->reverse = 1;
        break;
      case 'c':
        opts->check = 1;
        break;
      case 'e':
        opts->endless = 1;
        break;
      case 'f':
        opts->full_addr = 1;
        break;
      case 'h':
        print_usage(prog);
        fflush(stdout);
        exit(EXIT_SUCCESS);
      default:
        // An unknown option or a missing argument is an error of the caller.
        print_usage(prog);
        fflush(stdout);
        // getopt_long returns '?' for an unknown option or a missing argument and has already
        // printed its own message, since opterr is left on.
        exit(EXIT_FAILURE);
    }
  }
}

}  // extern "C"
