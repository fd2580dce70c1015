// physpoke_image: test and demo driver. Runs physpoke's options against a
// memory image file instead of "/dev/mem":
//   physpoke_image IMAGE [OPTION]...
// The image's shared page mappings stand for physical pages; addresses are
// offsets into the file. Random values still come from "/dev/urandom".
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "physpoke.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE [OPTION]...\n", argc > 0 ? argv[0] : "physpoke_image");
    return 2;
  }
  // The program name stays first; the image path is taken out of the options.
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  errno = 0;
  long page_size = sysconf(_SC_PAGESIZE);
  int page_size_error = page_size > 0 ? 0 : (errno != 0 ? errno : EINVAL);
  physpoke::Target target{argv[1], "/dev/urandom", page_size, page_size_error, STDOUT_FILENO};
  return physpoke::run(static_cast<int>(args.size()) - 1, args.data(), target);
}
