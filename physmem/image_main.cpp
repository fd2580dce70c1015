// physpoke_image: test and demo driver. Runs physpoke's options against a
// memory image file instead of "/dev/mem":
//   physpoke_image IMAGE [OPTION]...   (-h or --help alone: the usage)
// The image's shared page mappings stand for physical pages; addresses are
// offsets into the file. Random values still come from "/dev/urandom".
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "physpoke.h"

int main(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "physpoke_image";
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE [OPTION]...\n", prog);
    return 2;
  }
  // Help in place of an image (a file named "-h" is "./-h").
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf(
        "usage: %s IMAGE [OPTION]...\n"
        "Runs physpoke's options (physpoke -h) on the memory image file IMAGE; addresses are offsets into it.\n",
        prog);
    return 0;
  }
  // The program name stays first; the image path is taken out of the
  // options, in place (nothing to allocate, so nothing to run short of).
  const char* image = argv[1];
  argv[1] = argv[0];

  errno = 0;
  long page_size = sysconf(_SC_PAGESIZE);
  int page_size_error = page_size > 0 ? 0 : (errno != 0 ? errno : EINVAL);
  physpoke::Target target{image, "/dev/urandom", page_size, page_size_error, STDOUT_FILENO};
  return physpoke::run(argc - 1, argv + 1, target);
}
