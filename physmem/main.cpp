// physpoke: reads, writes and dumps physical memory through "/dev/mem".
#include <errno.h>
#include <unistd.h>

#include "physpoke.h"

int main(int argc, char** argv) {
  errno = 0;
  long page_size = sysconf(_SC_PAGESIZE);
  int page_size_error = page_size > 0 ? 0 : (errno != 0 ? errno : EINVAL);
  physpoke::Target target{"/dev/mem", "/dev/urandom", page_size, page_size_error, STDOUT_FILENO};
  return physpoke::run(argc, argv, target);
}
