// Command line of the copy test: the option table and the help text.
#include "opt.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {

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
  static const struct option kLong[] = {
      {"local", required_argument, nullptr, 'l'},  {"peer", required_argument, nullptr, 'p'},
      {"server", required_argument, nullptr, 'S'}, {"port", required_argument, nullptr, 'P'},
      {"times", required_argument, nullptr, 't'},  {"size", required_argument, nullptr, 's'},
      {"switch", required_argument, nullptr, 'w'}, {"bar", required_argument, nullptr, 'b'},
      {"reverse", no_argument, nullptr, 'r'},      {"check", no_argument, nullptr, 'c'},
      {"endless", no_argument, nullptr, 'e'},      {"full-addr", no_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  const char* prog = argc > 0 && argv[0] ? argv[0] : "sdmap2p";
  // The harness may parse several vectors in one process: start over each time.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, "l:p:S:P:t:s:w:b:rcefh", kLong, nullptr)) != -1) {
    switch (c) {
      case 'l':
        opts->local = atoi(optarg);
        break;
      case 'p':
        opts->peer = atoi(optarg);
        break;
      case 'S':
        opts->server = optarg;
        break;
      case 'P':
        opts->port = atoi(optarg);
        break;
      case 't':
        opts->times = atoi(optarg);
        break;
      case 's':
        opts->size = static_cast<uint64_t>(static_cast<int64_t>(atoi(optarg)));
        break;
      case 'w':
        opts->switch_type = atoi(optarg);
        break;
      case 'b': {
        unsigned long long base;
        if (sscanf(optarg, "0x%llx", &base) == 1) opts->remote_base = base;
        break;
      }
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
        exit(EXIT_FAILURE);
    }
  }
}

}  // extern "C"
