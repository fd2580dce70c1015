// quillsim: a simulated compute kernel driver `quill` running in-process.
//
// It generates the driver's sysfs tree and device nodes under a root
// directory of its own, serves every driver request of the copy library,
// keeps per-GPU memory in files of a shared directory, per host number (so
// another process of the same host and shared directory sees the same bytes
// through physical addresses, and one of another host reaches this host's
// memory by the addresses it hands out), maps doorbell pages, and runs one
// SDMA engine thread
// per GPU that executes the packets written into the rings. Faults can be
// injected, and every request is logged when asked for (tests).
//
// A program reaches it through the process side below (open, close, ioctl,
// mmap, munmap, fopen, opendir, the page size and the root check), named as
// the operating system's calls are; the copy library's tests bind its platform
// seam to these (p2pcopy/simhost).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quill_ioctl.h"

namespace quillsim {

struct GpuDesc {
  uint32_t gpu_id = 0;
  std::string location;        // PCI address, names the PCI device directory
  std::string name = "qv100";  // chip name
  uint32_t drm_minor = 128;
  uint32_t isa_major = 9;
  uint32_t sdma_engines = 2;
  uint32_t sdma_queues_per_engine = 8;
  uint64_t vram_bytes = 64ull << 20;
  uint64_t vis_vram_bytes = 0;         // 0: same as vram_bytes
  uint64_t xtt_bytes = 0;              // 0: same as vram_bytes
  std::vector<uint32_t> direct_links;  // layout nodes at the other end
  std::vector<uint32_t> indirect_links;
  // The remote base a peer names to import this GPU's memory in switch mode 2
  // (the copy test's -b); 0: the physical address of the GPU's first byte.
  uint64_t remote_base = 0;
};

struct Topology {
  // Host identity, 0 to 255: it is part of every physical address this host
  // hands out, and names the host's memory files in the shared directory.
  // Simulators of one host number share memory (processes of one host); an
  // address of another host reaches that host's memory when it exists there.
  uint32_t host = 0;
  uint32_t num_cpu_nodes = 1;
  std::vector<GpuDesc> gpus;  // layout node of gpus[i] is num_cpu_nodes + i
  uint32_t platform_env = 0;
  uint32_t support_rc_snoop = 1;
  uint32_t version_major = 1, version_minor = 0;
  long page_size = 4096;   // host page size reported to the library
  bool root_user = false;  // what the root check answers
  quill_vm_ranges vm{};    // zero: defaults
};

// The nth matching request fails with err (code 0 matches any request).
struct RequestFault {
  unsigned long code = 0;
  unsigned nth = 1;
  int err = EIO;
};

// Time-out scales outside this range are refused.
constexpr double kMinTimeoutScale = 1e-4, kMaxTimeoutScale = 1e3;

struct Config {
  Topology topo;
  std::string root_dir;        // empty: a fresh temporary directory, removed at the end
  std::string shared_dir;      // empty: a fresh directory under /dev/shm (or TMPDIR), removed at the end
  double timeout_scale = 1.0;  // event-wait time-outs are multiplied by it
  // Faults from the start (the same as the calls of Simulator's fault section).
  std::map<uint32_t, uint64_t> budgets;  // gpu_id -> bytes this process may hold
  std::vector<RequestFault> request_faults;
  std::set<uint32_t> corrupt_gpus, stalled_gpus;
  bool queue_timeouts = false;
  // Keep a record of every request served (requests()); off, nothing is kept,
  // so a long-running program stays flat.
  bool log_requests = false;
};

// Two GPUs with a direct and an indirect link between them.
Topology two_gpus(uint64_t vram_bytes = 64ull << 20);

// Reads a configuration file: lines of "key value" and "gpu key=value ...";
// '#' starts a comment. Throws std::runtime_error naming the file and line of
// a malformed or out-of-range setting. The keys are listed in the README
// ("quillsim configuration file").
Config load_config(const std::string& path);
// The file named by QUILLSIM_CONFIG, or two_gpus() when it is unset.
Config config_from_env();

struct Request {
  unsigned long code = 0;
  std::vector<uint8_t> in, out;  // the record before and after the request
  int result = 0;
  int err = 0;
};

// Removes simulator directories ("quillsim-root-*", "quillsim-mem-*") under
// `base` (empty: /dev/shm, or TMPDIR without it) whose owning process has
// ended; every simulator does this when it starts. Returns how many went; a
// scan that runs short of memory stops there and leaves the rest for the next.
size_t reclaim_stale_dirs(const std::string& base = "") noexcept;

// A fresh shared directory for simulators of several processes, owned by this
// process (reclaimed as above should it die) and removed with this object.
class SharedDir {
 public:
  SharedDir();
  ~SharedDir();
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_fd_ = -1;
};

class Simulator {
 public:
  explicit Simulator(Config cfg);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // --- the process side ----------------------------------------------------
  // Paths are the driver's own ("/dev/quill", "/sys/...", "/dev/dri/renderD128"),
  // resolved under root(). Results and errno as the system calls give them.
  int open(const char* path, int flags);
  int close(int fd);
  int ioctl(int fd, unsigned long request, void* arg);
  void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
  int munmap(void* addr, size_t len);
  FILE* fopen(const char* path, const char* mode);
  DIR* opendir(const char* path);
  long page_size() const;
  bool is_root() const;

  const std::string& root() const;
  const std::string& shared_dir() const;
  const Config& config() const;
  static const char* request_name(unsigned long code);

  // --- fault injection -------------------------------------------------------
  // The nth matching request from now (1 = the next) fails with err; code 0 matches any.
  void fail_request(unsigned long code, unsigned nth, int err);
  // The next count matching requests fail with err (EINTR, EAGAIN) and are not served.
  void burst(unsigned long code, int err, unsigned count);
  // Queue creation and packet submission fail with ETIMEDOUT while set.
  void queue_timeouts(bool on);
  // Bytes this process may hold on a GPU (0: no limit beyond its memory).
  void memory_budget(uint32_t gpu_id, uint64_t bytes);
  // A stalled engine executes nothing until released; once a stall has
  // returned, no further packet runs (the one in progress has finished).
  void stall_engine(uint32_t gpu_id, bool stalled);
  // Copies on this GPU flip the first byte of their destination.
  void corrupt_copies(uint32_t gpu_id, bool on);
  // Opening this path (as the library names it) fails with ENOENT.
  void fail_open(const std::string& path);
  // Event waits take this factor of the requested time-out; a scale outside
  // kMinTimeoutScale..kMaxTimeoutScale throws std::invalid_argument.
  void set_timeout_scale(double scale);
  // The nth population of fresh pages from now fails as on a full /dev/shm.
  void fail_populate(unsigned nth);

  // --- observation -----------------------------------------------------------
  // The request log: kept from when it is switched on (or from the start with
  // Config::log_requests); switching it off drops what it holds. Reading it
  // while it is off throws std::logic_error.
  void log_requests(bool on);
  std::vector<Request> requests() const;
  std::vector<Request> requests(unsigned long code) const;
  void clear_requests();
  size_t live_mappings() const;     // mappings made through the seam and not yet unmapped
  size_t live_descriptors() const;  // descriptors opened through the seam and not yet closed
  unsigned bad_closes() const;      // closes of descriptors the seam never opened (or twice)
  unsigned bad_unmaps() const;      // unmaps of ranges the seam never mapped
  size_t live_allocations() const;  // driver memory handles alive
  size_t live_queues() const;
  size_t live_events() const;
  uint64_t packets_executed(uint32_t gpu_id) const;
  uint64_t bytes_copied(uint32_t gpu_id) const;  // bytes the copy packets that engine executed moved
  std::vector<std::string> engine_log() const;   // refused packets and queue faults
  // Bytes at a physical address (a GPU of this host, or of another host of
  // the shared directory), for checks.
  bool read_physical(uint64_t pa, void* out, size_t n) const;
  // Physical address of the first byte of a GPU of this host (0: no such GPU).
  uint64_t gpu_physical_base(uint32_t gpu_id) const;

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillsim
