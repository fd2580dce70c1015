// quillsim internals shared by its source files: the driver's state and its pieces.
#pragma once

#include "quillsim/quillsim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quillsim {

inline constexpr uint64_t kPhysPage = 4096;
// A physical address: host number in bits 48-55, GPU index + 1 in bits 40-47,
// the offset into that GPU's memory below; host (system) memory carries bit 62.
inline constexpr uint64_t kPaShift = 40;
inline constexpr uint64_t kHostShift = 48;
inline constexpr uint64_t kMaxGpuBytes = 1ull << kPaShift;
inline constexpr uint32_t kMaxHost = 255;
inline constexpr uint32_t kMaxGpus = 255;
inline constexpr uint32_t kMaxNodes = 256;  // CPU and GPU nodes of one layout
inline constexpr uint64_t kHostPaTag = 1ull << 62;
inline constexpr uint32_t kVmid = 5;
inline constexpr uint32_t kMaxExtents = SHMEM_PAGE_MAX;
inline constexpr const char* kDriverPath = "/dev/quill";

inline uint64_t pa_base(uint32_t host, size_t gpu) {
  return (static_cast<uint64_t>(host) << kHostShift) | (static_cast<uint64_t>(gpu + 1) << kPaShift);
}

inline std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

inline size_t record_size(unsigned long code) { return (code >> 16) & 0x3FFF; }

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline std::string make_temp_dir(const std::string& base, const char* stem) {
  std::string tmpl = base + "/" + stem + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
  return buf.data();
}

inline std::string temp_base() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// One contiguous piece of a buffer.
struct Extent {
  uint64_t pa;
  uint64_t size;
  char* host;  // where the bytes are in this process
};

// Physical pages of one GPU taken by this process; given back when the last owner goes.
struct Backing {
  std::function<void()> release;
  ~Backing() {
    if (release) release();
  }
};

struct Alloc {
  enum Kind { kVram, kHost, kImport, kExport } kind = kVram;
  int gpu = -1;  // owner GPU index (VRAM), the importing GPU (import)
  uint64_t va = 0, size = 0, token = 0;
  uint32_t flags = 0;
  std::shared_ptr<Backing> backing;
  std::vector<Extent> extents;
  std::vector<std::pair<int, uint64_t>> mapped;  // (gpu index, va)
};

struct Mapping {
  uint64_t va, size, handle;
  std::vector<Extent> extents;
};

struct Queue {
  uint32_t id = 0;
  int gpu = 0;
  uint32_t type = 0, engine_id = 0, ring_id = 0, slot = 0;
  uint64_t ring_va = 0, ring_size = 0, wptr_va = 0, rptr_va = 0, doorbell_offset = 0;
  std::atomic<uint64_t>* doorbell = nullptr;
  uint64_t doorbell_seen = 0, request_seen = 0, target = 0, rptr = 0;
  std::atomic<uint64_t> wptr_request{0};
  bool faulted = false, waiting_poll = false;  // engine only
  std::atomic<bool> destroyed{false};
  std::vector<std::pair<uint64_t, uint32_t>> submits;  // packets handed over by request
  std::vector<uint32_t> traps;                         // raised once the read pointer is past them (engine only)
};

struct Event {
  uint32_t type = 0;
  bool auto_reset = true, signaled = false;
};

enum class FdKind { kDriver, kRender, kOther };

struct Simulator::Impl {
  Config cfg;
  std::string root, shared;
  bool own_root = false, own_shared = false;
  long dbpage = 0;
  uint32_t db_slots = 0;
  int db_fd = -1;
  char* db_base = nullptr;  // the sim's own view of every doorbell page

  struct Gpu {
    GpuDesc desc;
    uint64_t pa = 0;           // physical address of the first byte
    uint64_t remote_base = 0;  // what a switch-mode-2 import must name
    int mem_fd = -1, map_fd = -1;
    char* mem = nullptr;       // the whole memory file, mapped once
    uint8_t* pages = nullptr;  // shared page map, one byte per physical page: its owner's slot or 0
    uint64_t npages = 0;
    uint64_t held = 0, budget = 0;
    std::map<uint64_t, Mapping> vm;  // GPU virtual address map of this process
    std::vector<bool> slot_used;
    std::thread engine;
    std::atomic<bool> stalled{false}, corrupt{false};
    // Held by the engine while it takes and executes work; a stall waits for it,
    // so no packet runs once stall_engine has returned.
    std::mutex busy;
    std::atomic<uint64_t> executed{0};
  };
  std::vector<std::unique_ptr<Gpu>> gpus;

  // This instance's owner slot on its host (1 to 255): a lock on that byte of
  // the host's owners file, held for life. A slot whose byte can be locked has
  // no live owner, and the pages marked with it are free again.
  int owners_fd = -1;
  uint8_t slot = 0;
  // Directories this instance made, each with a locked ".owner" file.
  std::vector<int> dir_locks;

  // GPU memory of other hosts in the shared directory, opened on first use.
  struct ForeignGpu {
    uint32_t gpu_id = 0;
    uint64_t bytes = 0, remote_base = 0;
    int fd = -1;
    char* mem = nullptr;
  };
  mutable std::mutex foreign_mu;
  mutable std::map<uint32_t, std::vector<ForeignGpu>> foreign;

  mutable std::mutex mu;              // requests, events, queues, descriptors, log
  mutable std::shared_mutex maps_mu;  // GPU address maps and their extents
  std::condition_variable event_cv;   // event signalled
  std::condition_variable engine_cv;  // work handed to the engines
  std::atomic<bool> stopping{false};
  // Bumped whenever the set of queues or their submitted work changes: the
  // engines take a new snapshot (under `mu`) only then.
  std::atomic<uint64_t> queues_version{0};
  // Bumped by the request that comes just before a doorbell (event creation):
  // the engines then watch their doorbells closely again.
  std::atomic<uint64_t> activity{0};

  std::map<uint64_t, Alloc> allocs;
  uint64_t next_handle = 1;
  std::map<uint32_t, std::shared_ptr<Queue>> queues;
  uint32_t next_queue = 1;
  std::map<uint32_t, Event> events;
  uint32_t next_event = 1;
  uint64_t event_page_handle = 0;
  std::map<int, std::pair<FdKind, int>> fds;  // fd -> (kind, gpu)
  std::map<uintptr_t, size_t> mappings;
  unsigned bad_close_count = 0, bad_unmap_count = 0;
  std::vector<Request> log;
  std::vector<std::string> elog;

  struct NthFault {
    unsigned long code;
    unsigned remaining;
    int err;
  };
  std::vector<NthFault> nth_faults;
  struct Burst {
    unsigned long code;
    int err;
    unsigned count;
  };
  std::vector<Burst> bursts;
  bool queue_timeouts = false;
  std::set<std::string> failing_opens;
  unsigned populate_fail_in = 0;  // the nth population of fresh pages fails (0: never)

  explicit Impl(Config c) : cfg(std::move(c)) {}

  // ---- set-up --------------------------------------------------------------
  void generate_tree();
  void make_dirs();
  void open_memory();
  void claim_slot();
  void reclaim_dead_owners();  // pages of owner slots without a live owner
  void close_hosts();
  void validate();  // throws std::runtime_error on a topology the driver cannot hold
  std::string host_file(uint32_t host, const std::string& what) const {
    return shared + "/host" + std::to_string(host) + what;
  }
  void start_engines();
  void shutdown();

  // ---- helpers -------------------------------------------------------------
  int gpu_index(uint32_t gpu_id) const {
    for (size_t i = 0; i < gpus.size(); ++i)
      if (gpus[i]->desc.gpu_id == gpu_id) return static_cast<int>(i);
    return -1;
  }
  std::string resolve(const char* path) const { return root + path; }
  mutable std::mutex elog_mu;  // innermost: taken with any other lock held
  void elog_add(std::string s) {
    std::lock_guard<std::mutex> g(elog_mu);
    elog.push_back(std::move(s));
  }

  int phys_alloc(int g, uint64_t bytes, std::vector<Extent>& out);  // 0 or ENOMEM
  bool populate(Gpu& g, uint64_t first, uint64_t n);
  void phys_free(int g, const std::vector<Extent>& ext);
  // Memory at a physical address of this or another host; the owning GPU's
  // remote base too. False for an address of no GPU (or of an unknown host).
  bool resolve_pa(uint64_t pa, uint64_t size, Extent& out, uint64_t* remote_base = nullptr) const;
  const std::vector<ForeignGpu>* foreign_host(uint32_t host) const;  // foreign_mu held

  // translation in GPU g's map; caller holds maps_mu (shared at least)
  char* translate(int g, uint64_t va, uint64_t& contig) const;
  bool gpu_read(int g, uint64_t va, void* out, size_t n) const;
  bool gpu_write(int g, uint64_t va, const void* in, size_t n) const;
  bool gpu_copy(int g, uint64_t dst, uint64_t src, uint64_t n) const;

  // ---- requests ------------------------------------------------------------
  int dispatch(unsigned long code, void* arg);
  int do_alloc(quill_alloc_memory_args& a);
  int do_free(quill_free_memory_args& a);
  int do_map(quill_map_memory_args& a);
  int do_unmap(quill_unmap_memory_args& a);
  int do_va_to_pa(quill_va_to_pa_args& a);
  int do_export(quill_export_shmem_args& a);
  int do_import(quill_import_shmem_args& a);
  int do_create_queue(quill_create_queue_args& a);
  int do_destroy_queue(quill_destroy_queue_args& a);
  int do_submit(quill_submit_packet_args& a);
  int do_set_wptr(quill_set_sdma_wptr_args& a);
  int do_create_event(quill_create_event_args& a);
  int do_event(unsigned long code, quill_event_args& a);
  int do_wait(std::unique_lock<std::mutex>& lk, quill_wait_events_args& a);
  int do_trigger(quill_trigger_int_args& a);
  void remove_mappings(Alloc& al);
  void interrupt(uint32_t context);  // caller holds mu

  // ---- engine --------------------------------------------------------------
  void engine_loop(int g);
  // Executes packets of q from q.rptr up to q.target; false when the queue stops.
  bool run_queue(int g, Queue& q);
  void raise_traps(Queue& q);
  enum class Exec { kDone, kBlocked, kRefused };
  Exec exec_packet(int g, Queue& q, uint64_t va, uint64_t avail, uint64_t& used, bool in_ib);
};

}  // namespace quillsim
