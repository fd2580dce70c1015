// netstorm: loads every Ethernet-type GPU pair with endless copies.
#include <cstdio>

#include "bandcheck/bandcheck.h"
#include "stress_common.h"

namespace {

constexpr const char* kFile = "netstorm.pira";
constexpr uint32_t kLinkType = 5;
constexpr int kTopMode = 1;

#define PIRA_CHECK(call) stress::check_pira((call), __LINE__, kFile)

void print_help() {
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
  return stress::run_kernel_copy_job(src, partners, size_kb);
}

float RunEthWithDma(uint32_t src, uint32_t dst, uint32_t size_kb) {
  return stress::run_dma_copy_job(src, dst, size_kb);
}

// Partner search and start, device by device. False when a job's thread could
// not be started (the message is printed).
bool start_jobs(int mode, int count, stress::Jobs& jobs) {
  for (int i = 0; i < count; ++i) {
    const uint32_t src = static_cast<uint32_t>(i);
    const stress::DeviceSet partners = stress::find_partners(i, count, kLinkType, kFile);
    if (partners.empty()) continue;
    const std::string head = "[GPU#" + std::to_string(i) + "->";
    if (mode == 0) {
      const std::string line = head + stress::gpu_list(partners) + "]";
      std::printf("Start kernel copy %s\n", line.c_str());
      if (!jobs.start("kernel copy " + line,
                      [src, partners] { return RunEthWithKvx(src, partners, stress::kJobSizeKb); }))
        return false;
      continue;
    }
    std::printf("Start dma copy %s", head.c_str());
    for (uint32_t j : partners) {
      std::printf(" GPU#%u", j);
      if (!jobs.start("dma copy [GPU#" + std::to_string(i) + "-> GPU#" + std::to_string(j) + "]",
                      [src, j] { return RunEthWithDma(src, j, stress::kJobSizeKb); })) {
        std::printf("]\n");
        return false;
      }
    }
    std::printf("]\n");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!stress::start_up(argc, print_help)) return 255;
  int mode = 0;
  if (!stress::parse_mode(argv[1], &mode)) {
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

  // Every job's thread exists before any copy begins; when one cannot be
  // started, those started end without copying and the run fails.
  stress::StartGate gate;
  stress::Jobs jobs(gate);
  const bool started = stress::start_guarded([&] { return start_jobs(mode, count, jobs); });
  if (started && jobs.size() == 0) std::fprintf(stderr, "Eth p2p link not exist, can not start eth stress test!\n");
  gate.open(started);

  // A job ends only when its endless copy failed: any such end fails the run.
  const int failed = jobs.join_all();
  if (failed) stress::exit_after_failed_jobs();
  return started ? 0 : 1;
}
