// netstorm: loads every Ethernet-type GPU pair with endless copies.
#include <cstdio>

#include "bandcheck/bandcheck.h"
#include "stress_common.h"

namespace {

constexpr const char* kFile = "netstorm.pira";
constexpr uint32_t kLinkType = 5;
constexpr int kTopMode = 1;

#define PIRA_CHECK(call) stress::CheckPira((call), __LINE__, kFile)

void PrintHelp() {
  std::printf(
      "Stress ETH\n"
      "Usage: netstorm [MODE]\n"
      "  MODE: eth stress mode\n"
      "    0: Use kernel copy\n"
      "    1: Use DMA copy\n"
      "Examples:\n"
      "  netstorm 0\n"
      "\n");
  std::fflush(stdout);
}

float RunEthWithKvx(uint32_t src, stress::DeviceSet partners, uint32_t size_kb) {
  return stress::RunKernelCopyJob(src, partners, size_kb);
}

float RunEthWithDma(uint32_t src, uint32_t dst, uint32_t size_kb) { return stress::RunDmaCopyJob(src, dst, size_kb); }

}  // namespace

int main(int argc, char** argv) {
  if (!stress::StartUp(argc, PrintHelp)) return 255;
  int mode = 0;
  if (!stress::ParseMode(argv[1], &mode)) {
    std::fprintf(stderr, "Invalid eth stress mode: %s\n", argv[1]);
    return 255;
  }
  if (mode > kTopMode) {
    std::fprintf(stderr, "Invalid eth stress mode: %d\n", mode);
    return 255;
  }
  std::printf("Start run eth stress(mode: %d)\n", mode);

  int count = 0;
  PIRA_CHECK(hxGetDeviceCount(&count));

  stress::Jobs jobs;
  for (int i = 0; i < count; ++i) {
    const uint32_t src = static_cast<uint32_t>(i);
    const stress::DeviceSet partners = stress::FindPartners(i, count, kLinkType, kFile);
    if (partners.empty()) continue;
    const std::string head = "[GPU#" + std::to_string(i) + "->";
    if (mode == 0) {
      const std::string line = head + stress::GpuList(partners) + "]";
      std::printf("Start kernel copy %s\n", line.c_str());
      jobs.Start("kernel copy " + line, [src, partners] { return RunEthWithKvx(src, partners, stress::kJobSizeKb); });
      continue;
    }
    std::printf("Start dma copy %s", head.c_str());
    for (uint32_t j : partners) {
      std::printf(" GPU#%u", j);
      jobs.Start("dma copy [GPU#" + std::to_string(i) + "-> GPU#" + std::to_string(j) + "]",
                 [src, j] { return RunEthWithDma(src, j, stress::kJobSizeKb); });
    }
    std::printf("]\n");
  }
  if (jobs.size() == 0) std::fprintf(stderr, "Eth p2p link not exist, can not start eth stress test!\n");

  // A job ends only when its endless copy failed: any such end fails the run.
  return jobs.JoinAll() ? 1 : 0;
}
