// linkstorm: loads every card-to-card interconnect pair with endless copies,
// by kernel copy or DMA copy depending on the mode and the link widths.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "bandcheck/bandcheck.h"
#include "stress_common.h"
#include "tellis/tellis.h"

namespace {

// File name reported in the error messages of both check macros.
constexpr const char* kFile = "linkstorm.pira";
// Link type handed to find_partners when it searches for each device's partners.
constexpr uint32_t kLinkType = 4;
// Highest mode accepted on the command line.
constexpr int kTopMode = 2;

#define PIRA_CHECK(call) stress::check_pira((call), __LINE__, kFile)
#define TELLIS_CHECK(call) check_tellis((call), __LINE__)

using LowWidthMap = std::map<int, std::set<int>>;

// Any tellis failure prints its error string and line number, then ends the process with status 1.
void check_tellis(tellisReturn_t r, int line) {
  if (r == TELLIS_SUCCESS) return;
  std::fprintf(stderr, "TELLIS error: %s at line %d in file %s\n", tellisGetErrorString(r), line, kFile);
  std::exit(1);
}

void print_help() {
  std::printf(
      "Stress OdunaLink\n"
      "Usage: linkstorm [MODE]\n"
      "  MODE: odunalink stress mode\n"
      "    0: Only use kernel copy\n"
      "    1: Use DMA copy if odunalink width lower than x16, otherwise use kernel copy\n"
      "    2: Only use DMA copy\n"
      "Examples:\n"
      "  linkstorm 1\n"
      "\n");
  std::fflush(stdout);
}

// Widest link width across all cards; links of exactly this width count as full, and every
// narrower link counts as low.
uint32_t GetMaxQvlkWidth(uint32_t cards) {
  uint32_t widest = 0;
  for (uint32_t card = 0; card < cards; ++card) {
    tellisOdunaLinkInfo_t info{};
    TELLIS_CHECK(tellisGetOdunaLinkInfo(card, &info));
    for (uint32_t w : info.width) widest = w > widest ? w : widest;
  }
  return widest;
}

// On a card with one die the key is the card and the set holds the remote cards reached over
// narrow links; with two or more dies the key is card × dies + die.
void ExtractDeviceQvlkLowWidthMap(uint32_t card, uint32_t dies, LowWidthMap& map, uint32_t widest) {
  tellisOdunaLinkInfo_t info{};
  TELLIS_CHECK(tellisGetOdunaLinkInfo(card, &info));
  if (dies < 2) {
    std::set<int> remotes;
    for (uint32_t link = 1; link <= TELLIS_ODUNALINK_MAX; ++link) {
      if (info.width[link - 1] == widest) continue;
      tellisOdunaLinkRemoteInfo_t remote{};
      if (tellisGetOdunaLinkRemoteInfo(card, link, &remote) != TELLIS_SUCCESS) continue;
      remotes.insert(static_cast<int>(remote.remoteCard));
    }
    map.emplace(static_cast<int>(card), remotes);
    return;
  }
  for (uint32_t pos = 1; pos <= TELLIS_ODUNALINK_MAX; ++pos) {
    if (info.width[pos - 1] == widest) continue;
    const uint32_t die = pos <= 3 ? 0 : 1;
    // Link positions 1–3 map to die 0, links 1–3; positions 4–6 to die 1, links 1–3; any higher
    // position to die 1, link 8.
    const uint32_t die_link = pos <= 3 ? pos : (pos <= 6 ? pos - 3 : 8);
    std::set<int> remotes;
    tellisDieOdunaLinkRemoteInfo_t remote{};
    if (tellisGetDieOdunaLinkRemoteInfo(card, die, die_link, &remote) == TELLIS_SUCCESS)
      remotes.insert(static_cast<int>(remote.remoteCard * dies + remote.remoteDie));
    map.emplace(static_cast<int>(card * dies + die), remotes);
  }
}

float RunOdunalinkWithKvx(uint32_t src, stress::DeviceSet partners, uint32_t size_kb) {
  return stress::run_kernel_copy_job(src, partners, size_kb);
}

float RunOdunalinkWithDma(uint32_t src, uint32_t dst, uint32_t size_kb) {
  return stress::run_dma_copy_job(src, dst, size_kb);
}

// Partner search and start, device by device. False when a job's thread could
// not be started (the message is printed).
bool start_jobs(int mode, int count, const LowWidthMap& low_width, stress::Jobs& kernel_jobs, stress::Jobs& dma_jobs) {
  for (int i = 0; i < count; ++i) {
    const uint32_t src = static_cast<uint32_t>(i);
    stress::DeviceSet kernel_set, dma_set;
    const auto low = low_width.find(i);
    for (uint32_t j : stress::find_partners(i, count, kLinkType, kFile)) {
      // In mode 1 a partner reached over a narrow link goes to the DMA set and every other partner
      // to the kernel set; modes 0 and 2 put each partner in both sets, but use only one of them.
      if (mode == 1) {
        if (low != low_width.end() && low->second.count(static_cast<int>(j)))
          dma_set.insert(j);
        else
          kernel_set.insert(j);
      } else {
        kernel_set.insert(j);
        dma_set.insert(j);
      }
    }
    if (mode == 0 || mode == 1) {
      // One kernel-copy job per source device, covering all of its kernel partners at once.
      const std::string line = "[GPU#" + std::to_string(i) + "->" + stress::gpu_list(kernel_set) + "]";
      std::printf("Start kernel copy %s\n", line.c_str());
      if (!kernel_jobs.start("kernel copy " + line,
                             [src, kernel_set] { return RunOdunalinkWithKvx(src, kernel_set, stress::kJobSizeKb); }))
        return false;
    }
    if (mode == 1 || mode == 2) {
      // One DMA job per source and partner pair.
      for (uint32_t j : dma_set) {
        const std::string line = "[GPU#" + std::to_string(i) + "-> GPU#" + std::to_string(j) + "]";
        std::printf("Start dma copy %s\n", line.c_str());
        if (!dma_jobs.start("dma copy " + line, [src, j] { return RunOdunalinkWithDma(src, j, stress::kJobSizeKb); }))
          return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!stress::start_up(argc, print_help)) return 255;
  int mode = 0;
  // argv[1] is parsed as the mode; an unparsable value or one above kTopMode prints the help and
  // exits with 255.
  if (!stress::parse_mode(argv[1], &mode) || mode > kTopMode) {
    print_help();
    return 255;
  }
  std::printf("Start run odunalink stress(mode: %d)\n", mode);

  int count = 0;
  // Partners are searched over the runtime's device count, not over the tellis card count used for
  // the link map.
  PIRA_CHECK(hxGetDeviceCount(&count));

  // Every job's thread exists before any copy begins; when one cannot be
  // started (nor the memory for the link map or a job be had), those started
  // end without copying and the run fails.
  stress::StartGate gate;
  stress::Jobs kernel_jobs(gate), dma_jobs(gate);
  const bool started = stress::start_guarded([&] {
    LowWidthMap low_width;
    TELLIS_CHECK(tellisInit());
    uint32_t cards = 0;
    TELLIS_CHECK(tellisGetDeviceCount(&cards));
    const uint32_t widest = GetMaxQvlkWidth(cards);
    for (uint32_t card = 0; card < cards; ++card) {
      uint32_t dies = 0;
      TELLIS_CHECK(tellisGetDeviceDieCount(card, &dies));
      ExtractDeviceQvlkLowWidthMap(card, dies, low_width, widest);
    }
    return start_jobs(mode, count, low_width, kernel_jobs, dma_jobs);
  });
  // The start result reaches every job through the gate, so the jobs learn whether to begin
  // copying.
  gate.open(started);

  // A job ends only when its endless copy failed: any such end fails the run.
  const int failed = kernel_jobs.join_all() + dma_jobs.join_all();
  if (failed) stress::exit_after_failed_jobs();
  // Status 1 when the jobs could not all be started, otherwise 0.
  return started ? 0 : 1;
}
