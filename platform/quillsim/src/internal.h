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
#include <new>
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

// The parts of the driver, each owning its state and its lock, composed by
// Simulator::Impl. Locks are taken in this order (outer first): an engine's
// busy lock (Queues), the request lock (the Impl's, lent to Queues), Memory's
// address-map lock, Memory's page lock, Hosts' lock of other hosts' memory,
// RequestLog's lock (innermost: taken with any other held).

// ---- log (log.cpp) ------------------------------------------------------------
// The requests served (kept only while switched on) and the engines' refusals.
class RequestLog {
 public:
  explicit RequestLog(bool on) : on_(on) {}
  bool on() const;
  void set_on(bool on);  // off drops what is kept
  // Keeps a request with the `out_size` bytes of its record after serving;
  // dropped while off, or when there is no memory to keep it: the log is the
  // tests' record, never a reason for a request to fail.
  void add(Request rq, const void* out, size_t out_size) noexcept;
  // Every request, or those of one code; throws while off.
  std::vector<Request> requests(bool all, unsigned long code = 0) const;
  void clear();
  // Adds one line (printf format, at most 255 characters), dropped when there
  // is no memory to keep it.
  void engine_add(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  std::vector<std::string> engine_lines() const;

 private:
  mutable std::mutex mu_;
  bool on_;
  std::vector<Request> log_;
  std::vector<std::string> engine_;
};

// ---- hosts (hosts.cpp) ----------------------------------------------------------
// The directories, this instance's owner slot on its host, and the memory of
// other hosts in the shared directory.
class Hosts {
 public:
  void make_dirs(const Config& cfg);
  const std::string& root() const { return root_; }
  const std::string& shared() const { return shared_; }
  std::string file(uint32_t host, const std::string& what) const {
    return shared_ + "/host" + std::to_string(host) + what;
  }
  // Takes a free owner slot (1 to 255) of the host: a lock on that byte of the
  // host's owners file, held for life. A slot whose byte can be locked has no
  // live owner, and the pages marked with it are free again.
  void claim_slot(uint32_t host);
  uint8_t slot() const { return slot_; }
  // Calls `release` with the slots that have no live owner (is_dead[slot]),
  // holding them meanwhile so nobody takes one; not at all when there are none.
  void with_dead_owners(const std::function<void(const bool* is_dead)>& release);
  // Memory of GPU `index` (1-based) of another host at `off`; the owning GPU's
  // remote base too. False for a host (or GPU) the directory does not hold.
  bool resolve(uint32_t host, uint64_t index, uint64_t off, uint64_t size, Extent& out, uint64_t* remote_base) const;
  void close();  // other hosts' memory and the owner slot
  // The directories this instance made; one that cannot be removed (memory
  // ran short) is named on standard error and left to the next reclaim.
  void remove_dirs() noexcept;

 private:
  struct ForeignGpu {
    uint32_t gpu_id = 0;
    uint64_t bytes = 0, remote_base = 0;
    int fd = -1;
    char* mem = nullptr;
  };
  const std::vector<ForeignGpu>* foreign_host(uint32_t host) const;  // mu_ held

  std::string root_, shared_;
  bool own_root_ = false, own_shared_ = false;
  std::vector<int> dir_locks_;  // directories this instance made, each with a locked ".owner" file
  int owners_fd_ = -1;
  uint8_t slot_ = 0;
  mutable std::mutex mu_;  // foreign_
  mutable std::map<uint32_t, std::vector<ForeignGpu>> foreign_;
};

// ---- memory and maps (memory.cpp) ---------------------------------------------
// Each GPU's memory file and page map (shared by the processes of the host),
// what this process holds of it, and its GPU virtual address map.
class Memory {
 public:
  Memory(Hosts& hosts, RequestLog& log) : hosts_(hosts), log_(log) {}
  void open(const Topology& topo);  // the files of this host's GPUs, and its GPU table
  void close();                     // after every allocation has gone
  uint64_t gpu_base(int g) const { return gpus_[static_cast<size_t>(g)]->pa; }
  int mem_fd(int g) const { return gpus_[static_cast<size_t>(g)]->mem_fd; }

  // Pages (under the page lock).
  int alloc(int g, uint64_t bytes, std::vector<Extent>& out);  // 0 or ENOMEM
  void free(int g, const std::vector<Extent>& ext);
  void set_budget(int g, uint64_t bytes);
  void fail_populate(unsigned nth);
  void release_pages_of(uint8_t slot);  // pages an ended owner of this slot left
  void reclaim_dead_owners();           // pages of owner slots without a live owner
  // Memory at a physical address of this or another host; the owning GPU's
  // remote base too. False for an address of no GPU (or of an unknown host).
  bool resolve_pa(uint64_t pa, uint64_t size, Extent& out, uint64_t* remote_base = nullptr) const;

  // Address maps: the lock, then the maps and translation under it.
  std::shared_lock<std::shared_mutex> read_maps() const { return std::shared_lock<std::shared_mutex>(maps_mu_); }
  std::unique_lock<std::shared_mutex> write_maps() const { return std::unique_lock<std::shared_mutex>(maps_mu_); }
  std::map<uint64_t, Mapping>& vm(int g) { return gpus_[static_cast<size_t>(g)]->vm; }
  const std::map<uint64_t, Mapping>& vm(int g) const { return gpus_[static_cast<size_t>(g)]->vm; }
  void clear_maps();
  char* translate(int g, uint64_t va, uint64_t& contig) const;
  bool gpu_read(int g, uint64_t va, void* out, size_t n) const;
  bool gpu_write(int g, uint64_t va, const void* in, size_t n) const;
  bool gpu_copy(int g, uint64_t dst, uint64_t src, uint64_t n) const;

 private:
  struct Gpu {
    uint32_t gpu_id = 0;
    uint64_t pa = 0;           // physical address of the first byte
    uint64_t remote_base = 0;  // what a switch-mode-2 import must name
    int mem_fd = -1, map_fd = -1;
    char* mem = nullptr;       // the whole memory file, mapped once
    uint8_t* pages = nullptr;  // shared page map, one byte per physical page: its owner's slot or 0
    uint64_t npages = 0;
    uint64_t held = 0, budget = 0;   // page lock
    std::map<uint64_t, Mapping> vm;  // address-map lock
  };
  bool populate(Gpu& g, uint64_t first, uint64_t n);
  void release_pages(const bool* is_dead);

  Hosts& hosts_;
  RequestLog& log_;
  uint32_t host_ = 0;
  std::vector<std::unique_ptr<Gpu>> gpus_;  // fixed once open
  mutable std::shared_mutex maps_mu_;
  std::mutex pages_mu_;
  unsigned populate_fail_in_ = 0;  // the nth population of fresh pages fails (0: never)
};

// ---- queues and engine (queues.cpp, engine.cpp) -----------------------------
// The GPUs' doorbells, queues and events, and one SDMA engine thread per GPU.
// The requests run under the request lock; the engines take it to see what a
// request did before a doorbell, and to raise interrupts.
class Queues {
 public:
  Queues(std::mutex& request_lock, Memory& memory, RequestLog& log) : mu_(request_lock), memory_(memory), log_(log) {}
  void open(const Topology& topo);  // the GPUs and their doorbell pages
  void start();                     // the engines
  void stop();                      // the engines and every wait end (request lock not held)
  void close();                     // queues and doorbells, once stopped

  // The GPUs (fixed once open).
  int gpu_index(uint32_t gpu_id) const;  // -1: none
  int gpu_of_minor(uint32_t minor) const;
  size_t gpu_count() const { return gpus_.size(); }
  long doorbell_page() const { return dbpage_; }
  int doorbell_fd() const { return db_fd_; }

  // Faults and observation.
  // A stalled engine runs nothing once this returns (the packet in progress has ended).
  void stall(int g, bool stalled);
  void corrupt(int g, bool on) { gpus_[static_cast<size_t>(g)]->corrupt = on; }
  uint64_t executed(int g) const { return gpus_[static_cast<size_t>(g)]->executed.load(); }
  uint64_t copied(int g) const { return gpus_[static_cast<size_t>(g)]->copied.load(); }
  size_t live_queues() const { return queues_.size(); }  // request lock held
  size_t live_events() const { return events_.size(); }  // request lock held

  // Requests (request lock held).
  int do_create_queue(quill_create_queue_args& a);
  int do_destroy_queue(quill_destroy_queue_args& a);
  int do_submit(quill_submit_packet_args& a);
  int do_set_wptr(quill_set_sdma_wptr_args& a);
  // `page`: the allocation the record's event page handle names (null: none such).
  int do_create_event(quill_create_event_args& a, const Alloc* page);
  void note_event_created();                // the engines watch their doorbells closely again
  void forget_event_page(uint64_t handle);  // that allocation is freed
  int do_event(unsigned long code, quill_event_args& a);
  int do_wait(std::unique_lock<std::mutex>& lk, quill_wait_events_args& a, double timeout_scale);
  int do_trigger(quill_trigger_int_args& a);

 private:
  // A GPU's engine and queue slots.
  struct Gpu {
    GpuDesc desc;
    std::vector<bool> slot_used;
    std::thread engine;
    std::atomic<bool> stalled{false}, corrupt{false};
    // Held by the engine while it takes and executes work; a stall waits for it,
    // so no packet runs once stall() has returned.
    std::mutex busy;
    std::atomic<uint64_t> executed{0};
    std::atomic<uint64_t> copied{0};  // bytes of the copy packets executed
  };
  enum class Exec { kDone, kBlocked, kRefused };

  void interrupt(uint32_t context);  // request lock held
  void engine_loop(int g);
  void engine_passes(int g);  // until stopped
  // Executes packets of q from q.rptr up to q.target; false when the queue stops.
  bool run_queue(int g, Queue& q);
  void raise_traps(Queue& q);
  Exec exec_packet(int g, Queue& q, uint64_t va, uint64_t avail, uint64_t& used, bool in_ib);

  std::mutex& mu_;  // the request lock
  Memory& memory_;
  RequestLog& log_;
  long dbpage_ = 0;
  uint32_t db_slots_ = 0;
  int db_fd_ = -1;
  char* db_base_ = nullptr;  // the sim's own view of every doorbell page
  std::vector<std::unique_ptr<Gpu>> gpus_;
  std::condition_variable event_cv_;   // event signalled
  std::condition_variable engine_cv_;  // work handed to the engines
  std::atomic<bool> stopping_{false};
  // Bumped whenever the set of queues or their submitted work changes: the
  // engines take a new snapshot (under the request lock) only then.
  std::atomic<uint64_t> queues_version_{0};
  // Bumped by the request that comes just before a doorbell (event creation):
  // the engines then watch their doorbells closely again.
  std::atomic<uint64_t> activity_{0};
  std::map<uint32_t, std::shared_ptr<Queue>> queues_;
  uint32_t next_queue_ = 1;
  std::map<uint32_t, Event> events_;
  uint32_t next_event_ = 1;
  uint64_t event_page_handle_ = 0;  // the event page: its allocation's handle, size and memory
  uint64_t event_page_size_ = 0;
  std::vector<Extent> event_page_;
};

// ---- the driver: requests and the process side --------------------------------
// requests.cpp (dispatcher, memory requests), process.cpp, simulator.cpp.
struct Simulator::Impl {
  Config cfg;
  // The request lock: requests, allocations, descriptors, faults, and the
  // queues and events of `queues`.
  mutable std::mutex mu;
  Memory memory;
  Hosts hosts;
  RequestLog log;
  Queues queues;

  std::map<uint64_t, Alloc> allocs;
  uint64_t next_handle = 1;
  std::map<int, std::pair<FdKind, int>> fds;  // fd -> (kind, gpu)
  std::map<uintptr_t, size_t> mappings;
  unsigned bad_close_count = 0, bad_unmap_count = 0;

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

  explicit Impl(Config c) : cfg(std::move(c)), memory(hosts, log), log(cfg.log_requests), queues(mu, memory, log) {}

  // ---- set-up (setup.cpp) ----------------------------------------------------
  void generate_tree();
  void validate();  // throws std::runtime_error on a topology the driver cannot hold
  void shutdown();

  int gpu_index(uint32_t gpu_id) const { return queues.gpu_index(gpu_id); }
  std::string resolve(const char* path) const { return hosts.root() + path; }

  // ---- requests (requests.cpp) -----------------------------------------------
  int dispatch(unsigned long code, void* arg);
  // Records a mapping made for the process (under mu); a mapping that cannot
  // be recorded is undone and the failure thrown.
  void note_mapping(void* p, size_t len) {
    try {
      mappings[reinterpret_cast<uintptr_t>(p)] = len;
    } catch (const std::bad_alloc&) {
      ::munmap(p, len);
      throw;
    }
  }
  int do_alloc(quill_alloc_memory_args& a);
  int do_free(quill_free_memory_args& a);
  int do_map(quill_map_memory_args& a);
  int do_unmap(quill_unmap_memory_args& a);
  int do_va_to_pa(quill_va_to_pa_args& a);
  int do_export(quill_export_shmem_args& a);
  int do_import(quill_import_shmem_args& a);
  void remove_mappings(Alloc& al);
};

// Runs one call of the process side (what the driver library reaches through
// its seam) so that no C++ exception crosses it: memory the simulator cannot
// have answers ENOMEM, anything else thrown EIO, as the call's errno with
// `failed` (-1, MAP_FAILED, null) as its result.
template <class R, class Body>
R seam_call(R failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return failed;
}

}  // namespace quillsim
