// Topology and fault configuration shared by the stand-in runtime and the
// system-management library. Internal to platform/: nothing here is exported.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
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

// Reads a topology file; an empty path gives the default.
bool load_topology_file(const std::string& path, Topology& out, std::string& err);

// The file named by HX_TOPOLOGY (empty when unset).
std::string topology_path_from_env();
std::string env_or(const char* name, const char* fallback = "");

// "4096", "16G", "512M", "64K", "1T" (powers of 1024).
bool parse_size(const std::string& s, uint64_t& out);
// "0-3,8,10-11".
bool parse_cpu_list(const std::string& s, std::vector<int>& out);
// CPUs the process may run on (sched_getaffinity at first use), ascending.
std::vector<int> usable_cpus();

// True for the name of a call the stand-ins gate (runtime, video and JPEG
// engines, system management), or of one video control ("hxVpudCtrl.14").
bool known_call(const std::string& name);

// Fault injection. Items separated by ';' (blanks ignored):
//   <function>:<n>[:<code>]   the n-th call of the named function fails
//   after:<n>[:<code>]        every gated call after the first n fails
//   corrupt:<n>[:<word>]      the n-th executed copy gets one 32-bit word of its
//                             destination inverted (default: the middle word)
//   kernel:<n>[:<code>]       the n-th executed kernel fails on its stream
// Counts start at 1. The default code is `default_code`. An item that could
// never fire (code 0, a call name no stand-in has) is a parse error.
class Faults {
 public:
  explicit Faults(int default_code) : default_code_(default_code) {}
  bool parse(const std::string& spec, std::string& err);
  void clear();
  bool active() const { return active_.load(std::memory_order_relaxed); }
  const std::string& spec() const { return spec_; }

  // Counts one call of `fn`; returns the code to fail it with, or 0.
  int on_call(const char* fn);
  // Counts one executed copy of `bytes`; returns true (and the 32-bit word
  // index) when this copy is to be corrupted.
  bool on_copy(size_t bytes, size_t& word);
  // Counts one executed kernel; returns the code to fail it with, or 0.
  int on_kernel();

 private:
  struct Named {
    uint64_t n = 0;
    int code = 0;
    uint64_t seen = 0;
  };
  int default_code_;
  std::atomic<bool> active_{false};
  std::mutex mu_;
  std::string spec_;
  std::multimap<std::string, Named> named_;
  std::map<std::string, uint64_t> calls_;
  uint64_t after_ = 0;
  int after_code_ = 0;
  bool after_set_ = false;
  uint64_t ops_ = 0;
  uint64_t corrupt_n_ = 0;
  bool corrupt_word_set_ = false;
  uint64_t corrupt_word_ = 0;
  uint64_t copies_ = 0;
  uint64_t kernel_n_ = 0;
  int kernel_code_ = 0;
  uint64_t kernels_ = 0;
};

}  // namespace hxcfg
