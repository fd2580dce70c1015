// One device-memory figure of libbandcheck in a process of its own, so that
// a test sees everything the process says on the way:
//   bandcheck_figure_helper read|copy|dma SIZE_KB
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bandcheck/bandcheck.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const uint32_t size_kb = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  float rate = -1;
  if (std::strcmp(argv[1], "read") == 0)
    rate = BandcheckDeviceHbm(0, size_kb, false, 3);
  else if (std::strcmp(argv[1], "copy") == 0)
    rate = BandcheckDeviceHbmKernelCopy(0, size_kb, false, 3);
  else if (std::strcmp(argv[1], "dma") == 0)
    rate = BandcheckDeviceHbmDma(0, size_kb, false);
  else
    return 2;
  std::printf("%s %g GB/s\n", argv[1], static_cast<double>(rate));
  return rate > 0 ? 0 : 1;
}
