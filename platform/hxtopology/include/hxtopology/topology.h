// Topology configuration shared by the stand-in runtime and the
// system-management library, and the names of the variables that configure
// them. Internal to platform/: nothing here is exported. The fault plan is in
// faults.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hxcfg {

inline constexpr const char* kTopologyEnv = "HX_TOPOLOGY";
inline constexpr const char* kFaultsEnv = "HX_FAULTS";
inline constexpr const char* kTraceEnv = "HX_TRACE";
inline constexpr const char* kLazyEnv = "HX_LAZY_ALLOC";
inline constexpr int kCardLinks = 7;

struct PairLink {
  bool present = false;  // a link exists (type and hops valid)
  uint32_t type = 0;
  uint32_t hops = 0;
  bool peer = false;  // peer access allowed
};

struct CardLink {
  uint32_t width = 0;    // 0: no link at this position
  int remote_card = -1;  // -1: no remote end
  uint32_t remote_die = 0;
  uint32_t remote_link = 0;
};

struct Topology {
  int cards = 4;
  int dies = 1;
  std::vector<uint64_t> memory;                              // per device, bytes
  std::vector<std::string> arch;                             // per device
  std::vector<std::vector<int>> cpus;                        // per device
  std::vector<PairLink> pairs;                               // devices x devices
  std::vector<std::array<CardLink, kCardLinks>> card_links;  // per card
  uint64_t lazy_threshold = 0;                               // 0: allocations are not backed lazily
  std::string source;                                        // file name, or "built-in"

  int devices() const { return cards * dies; }
  const PairLink& pair(int a, int b) const { return pairs[static_cast<size_t>(a) * devices() + b]; }
  int card_of(int dev) const { return dev / dies; }
  int die_of(int dev) const { return dev % dies; }
};

// The built-in default: 4 single-die cards of 16 GiB, architecture kv210,
// every pair linked by link type 4 with one hop and peer access, card links
// 1..3 of width 16 to the other cards, the usable CPUs split across devices.
Topology default_topology();

// Parses topology text (format in platform/hxruntime/README.md). On failure
// returns false and sets `err` to "<line>: <reason>".
bool parse_topology(const std::string& text, Topology& out, std::string& err);

// Reads a topology file, once per process (topology_file.h); an empty path
// gives the default.
bool load_topology_file(const std::string& path, Topology& out, std::string& err);

// The file named by HX_TOPOLOGY (empty when unset).
std::string topology_path_from_env();
// HX_LAZY_ALLOC: `set` when it holds something (empty is unset), then the
// size in `bytes`; false (and `err`) when it is no size.
bool lazy_threshold_from_env(bool& set, uint64_t& bytes, std::string& err);
std::string env_or(const char* name, const char* fallback = "");

// "4096", "16G", "512M", "64K", "1T" (powers of 1024).
bool parse_size(const std::string& s, uint64_t& out);
// "0-3,8,10-11".
bool parse_cpu_list(const std::string& s, std::vector<int>& out);
// CPUs the process may run on (sched_getaffinity at first use), ascending.
std::vector<int> usable_cpus();

}  // namespace hxcfg
