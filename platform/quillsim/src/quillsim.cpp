// quillsim: simulated `quill` driver (see quillsim.h).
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

namespace {

// Page size of the simulated memory, map files and mmap rounding, independent of the topology's
// page_size.
constexpr uint64_t kPhysPage = 4096;
constexpr uint64_t kPaShift = 40;  // GPU i's memory starts at physical (i + 1) << 40
// Bit 62 is set on extents of host-memory allocations, so that VA_TO_PA can report them apart from
// GPU memory.
constexpr uint64_t kHostPaTag = 1ull << 62;
// Handed out by CREATE_QUEUE, and required in the header of every indirect buffer.
constexpr uint32_t kVmid = 5;
// Limits both how many pieces phys_alloc may split a buffer into and how long an import list may
// be.
constexpr uint32_t kMaxExtents = SHMEM_PAGE_MAX;
constexpr const char *kDriverPath = "/dev/quill";

// GPU 0 starts at 1 << 40 and GPU 1 at 2 << 40, so pa >> kPaShift yields the index plus one.
uint64_t pa_base(size_t gpu) { return static_cast<uint64_t>(gpu + 1) << kPaShift; }

// Takes bits 16 to 29 of the request code as the record size copied into the log. Code 0xC0104B01
// gives 0xC010 & 0x3FFF = 16 bytes.
size_t record_size(unsigned long code) { return (code >> 16) & 0x3FFF; }

void write_file(const fs::path &p, const std::string &text) {
  // Parent directories are created as needed. The stream state check catches a failed open as well
  // as a failed write.
  fs::create_directories(p.parent_path());
  std::ofstream f(p);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string make_temp_dir(const std::string &base, const char *stem) {
  std::string tmpl = base + "/" + stem + "XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
  return buf.data();
}

std::string temp_base() {
  const char *t = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t && *t ? t : "/tmp";
}

// One contiguous piece of a buffer.
struct Extent {
  // Physical address; host allocations carry kHostPaTag here.
  uint64_t pa;
  // Bytes in this piece. Whole pages for GPU allocations, but the exact listed size for imports.
  uint64_t size;
  char *host;  // where the bytes are in this process
};

// Physical pages of one GPU taken by this process; given back when the last owner goes.
struct Backing {
  // Runs from the destructor, so the pages go back when the last shared_ptr to the Backing is
  // dropped, for example after both an allocation and its export are freed.
  std::function<void()> release;
  ~Backing() {
    if (release) release();
  }
};

// One allocation, export or import, keyed by handle in allocs. kind decides which fields carry
// meaning.
struct Alloc {
  enum Kind { kVram, kHost, kImport, kExport } kind = kVram;
  int gpu = -1;  // owner GPU index (VRAM), the importing GPU (import)
  // token is what mmap on a render descriptor must pass as its offset: handle << 21 for VRAM and
  // imports, and the host address for host allocations.
  uint64_t va = 0, size = 0, token = 0;
  uint32_t flags = 0;
  // Shared between a VRAM allocation and its exports; empty for host allocations and imports.
  std::shared_ptr<Backing> backing;
  std::vector<Extent> extents;
  // Where this allocation sits in GPU address maps, so that free and unmap can remove exactly
  // those entries.
  std::vector<std::pair<int, uint64_t>> mapped;  // (gpu index, va)
};

// One entry of a GPU's address map, keyed by va. It holds a copy of the allocation's extents, so
// translation needs no allocation lookup.
struct Mapping {
  uint64_t va, size, handle;
  std::vector<Extent> extents;
};

// A queue is shared between the request thread and its GPU's engine; the comments mark which
// fields only the engine touches.
struct Queue {
  uint32_t id = 0;
  int gpu = 0;
  uint32_t type = 0, engine_id = 0, ring_id = 0, slot = 0;
  // The ring fields stay 0 for ccx queues, and ring_size 0 makes the engine skip doorbell
  // processing for them.
  uint64_t ring_va = 0, ring_size = 0, wptr_va = 0, rptr_va = 0, doorbell_offset = 0;
  // Points into db_base, at this queue's doorbell offset.
  std::atomic<uint64_t> *doorbell = nullptr;
  // doorbell_seen and request_seen are the last values the engine acted on. target is the write
  // pointer to run up to, and rptr is the ring bytes already executed.
  uint64_t doorbell_seen = 0, request_seen = 0, target = 0, rptr = 0;
  // Written by SET_SDMA_WPTR under mu and read by the engine without it, hence atomic.
  std::atomic<uint64_t> wptr_request{0};
  bool faulted = false, waiting_poll = false;  // engine only
  // Atomic because the engine reads it without mu while the request thread sets it.
  std::atomic<bool> destroyed{false};
  // Filled by SUBMIT_PACKET, then moved out and cleared by the engine under mu, so each submit
  // runs once.
  std::vector<std::pair<uint64_t, uint32_t>> submits;  // packets handed over by request
  // Trap contexts collected while executing, raised as interrupts after each packet.
  std::vector<uint32_t> traps;  // raised once the read pointer is past them (engine only)
};

struct Event {
  uint32_t type = 0;
  // auto_reset's default is always overwritten by do_create_event from the request.
  bool auto_reset = true, signaled = false;
};

// Decides what ioctl and mmap do with a descriptor.
enum class FdKind { kDriver, kRender, kOther };

}  // namespace


// All simulator state. ops binds the sim_* seam functions with a pointer to this object as their
// context.
struct Simulator::Impl {
  Config cfg;
  std::string root, shared;
  // True when the directory was made here, and so removed in shutdown.
  bool own_root = false, own_shared = false;
  qv_platform ops{};
  // Bytes of one GPU's doorbell page, and how many 8-byte doorbell slots it holds.
  long dbpage = 0;
  uint32_t db_slots = 0;
  int db_fd = -1;
  char *db_base = nullptr;  // the sim's own view of every doorbell page

  // Per-GPU state, created once in open_memory; the list is not resized after construction.
  struct Gpu {
    GpuDesc desc;
    int mem_fd = -1, map_fd = -1;
    char *mem = nullptr;       // the whole memory file, mapped once
    uint8_t *pages = nullptr;  // shared page map, one byte per physical page
    uint64_t npages = 0;
    // held is the bytes this process has taken on the GPU. budget 0 means no limit.
    uint64_t held = 0, budget = 0;
    std::map<uint64_t, Mapping> vm;  // GPU virtual address map of this process
    // One flag per doorbell slot, true while a live queue holds it.
    std::vector<bool> slot_used;
    std::thread engine;
    // stalled pauses the engine. corrupt flips the first destination byte of every copy.
    std::atomic<bool> stalled{false}, corrupt{false};
    // Held by the engine while it takes and executes work; a stall waits for it,
    // so no packet runs once stall_engine has returned.
    std::mutex busy;
    // Counts completed packets, including those inside indirect buffers and the indirect packet
    // itself.
    std::atomic<uint64_t> executed{0};
  };
  std::vector<std::unique_ptr<Gpu>> gpus;

  mutable std::mutex mu;               // requests, events, queues, descriptors, log
  mutable std::shared_mutex maps_mu;   // GPU address maps and their extents
  std::condition_variable event_cv;    // event signalled
  std::condition_variable engine_cv;   // work handed to the engines
  // Read by engines and waiters; set under mu in shutdown.
  std::atomic<bool> stopping{false};
  // Bumped whenever the set of queues or their submitted work changes: the
  // engines take a new snapshot (under `mu`) only then.
  std::atomic<uint64_t> queues_version{0};
  // Bumped by the request that comes just before a doorbell (event creation):
  // the engines then watch their doorbells closely again.
  std::atomic<uint64_t> activity{0};

  // Handles come from next_handle and are never reused.
  std::map<uint64_t, Alloc> allocs;
  // Starts at 1, so 0 is never a handle and event_page_handle 0 means no event page.
  uint64_t next_handle = 1;
  std::map<uint32_t, std::shared_ptr<Queue>> queues;
  uint32_t next_queue = 1;
  std::map<uint32_t, Event> events;
  uint32_t next_event = 1;
  uint64_t event_page_handle = 0;
  std::map<int, std::pair<FdKind, int>> fds;  // fd -> (kind, gpu)
  // Address to length of every successful mmap through the seam. munmap checks against it, and
  // shutdown undoes whatever is left.
  std::map<uintptr_t, size_t> mappings;
  // Counters for closes and unmaps the seam refused.
  unsigned bad_close_count = 0, bad_unmap_count = 0;
  // Every dispatched request, in order, with its input and output records.
  std::vector<Request> log;
  // Engine refusals and faults, guarded by elog_mu, not mu.
  std::vector<std::string> elog;

  struct NthFault {
    unsigned long code;
    // Decremented by each matching request; the request that brings it to 0 fails with err. A code
    // of 0 matches every request.
    unsigned remaining;
    int err;
  };
  std::vector<NthFault> nth_faults;
  // Fails the next count matching requests with err, one after another.
  struct Burst {
    unsigned long code;
    int err;
    unsigned count;
  };
  std::vector<Burst> bursts;
  // While set, CREATE_QUEUE and SUBMIT_PACKET fail with ETIMEDOUT.
  bool queue_timeouts = false;
  // Compared against the path as the caller gave it, before it is resolved under the root.
  std::set<std::string> failing_opens;

  explicit Impl(Config c) : cfg(std::move(c)) {}

  // ---- set-up --------------------------------------------------------------
  void generate_tree();
  void open_memory();
  void start_engines();
  void shutdown();

  // ---- helpers -------------------------------------------------------------
  int gpu_index(uint32_t gpu_id) const {
    for (size_t i = 0; i < gpus.size(); ++i)
      if (gpus[i]->desc.gpu_id == gpu_id) return static_cast<int>(i);
    return -1;
  }
  // Plain concatenation, so the path must start with a slash: "/dev/quill" becomes root +
  // "/dev/quill".
  std::string resolve(const char *path) const { return root + path; }
  mutable std::mutex elog_mu;  // innermost: taken with any other lock held
  // Takes the string by value and moves it in, so the only work done under the lock is the push.
  void elog_add(std::string s) {
    std::lock_guard<std::mutex> g(elog_mu);
    elog.push_back(std::move(s));
  }

  bool phys_alloc(int g, uint64_t bytes, std::vector<Extent> &out);
  void phys_free(int g, const std::vector<Extent> &ext);
  bool resolve_pa(uint64_t pa, uint64_t size, Extent &out) const;

  // translation in GPU g's map; caller holds maps_mu (shared at least)
  char *translate(int g, uint64_t va, uint64_t &contig) const;
  bool gpu_read(int g, uint64_t va, void *out, size_t n) const;
  bool gpu_write(int g, uint64_t va, const void *in, size_t n) const;
  bool gpu_copy(int g, uint64_t dst, uint64_t src, uint64_t n) const;

  // ---- requests ------------------------------------------------------------
  int dispatch(unsigned long code, void *arg);
  int do_alloc(quill_alloc_memory_args &a);
  int do_free(quill_free_memory_args &a);
  int do_map(quill_map_memory_args &a);
  int do_unmap(quill_unmap_memory_args &a);
  int do_va_to_pa(quill_va_to_pa_args &a);
  int do_export(quill_export_shmem_args &a);
  int do_import(quill_import_shmem_args &a);
  int do_create_queue(quill_create_queue_args &a);
  int do_destroy_queue(quill_destroy_queue_args &a);
  int do_submit(quill_submit_packet_args &a);
  int do_set_wptr(quill_set_sdma_wptr_args &a);
  int do_create_event(quill_create_event_args &a);
  int do_event(unsigned long code, quill_event_args &a);
  int do_wait(std::unique_lock<std::mutex> &lk, quill_wait_events_args &a);
  int do_trigger(quill_trigger_int_args &a);
  void remove_mappings(Alloc &al);
  void interrupt(uint32_t context);  // caller holds mu

  // ---- engine --------------------------------------------------------------
  void engine_loop(int g);
  // Executes packets of q from q.rptr up to q.target; false when the queue stops.
  bool run_queue(int g, Queue &q);
  void raise_traps(Queue &q);
  // kDone means executed. kBlocked means a poll is not yet satisfied. kRefused means the packet
  // was logged as a fault.
  enum class Exec { kDone, kBlocked, kRefused };
  // used receives the bytes consumed; in_ib marks a packet read from an indirect buffer.
  Exec exec_packet(int g, Queue &q, uint64_t va, uint64_t avail, uint64_t &used, bool in_ib);
};

// ============================================================================
// Set-up
// ============================================================================

Topology two_gpus(uint64_t vram_bytes) {
  Topology t;
  t.num_cpu_nodes = 1;
  GpuDesc a;
  a.gpu_id = 1001;
  a.location = "0000:09:00.0";
  a.drm_minor = 128;
  a.vram_bytes = vram_bytes;
  // Link targets are node numbers. With one CPU node, GPU a is node 1 and GPU b is node 2, so each
  // links to the other.
  a.direct_links = {2};
  a.indirect_links = {2};
  // b starts as a copy of a. Only its id, location, minor and links differ.
  GpuDesc b = a;
  b.gpu_id = 1002;
  b.location = "0000:0a:00.0";
  b.drm_minor = 129;
  b.direct_links = {1};
  b.indirect_links = {1};
  t.gpus = {a, b};
  return t;
}

// Base 0 accepts decimal, 0x hex and leading-0 octal. Its invalid_argument and out_of_range errors
// are turned into line-numbered errors in load_config.
static uint64_t parse_u64(const std::string &v) { return std::stoull(v, nullptr, 0); }

static std::vector<uint32_t> parse_list(const std::string &v) {
  std::vector<uint32_t> out;
  std::stringstream ss(v);
  std::string item;
  // Empty items are skipped, so "1,,2" and "1,2," both give {1, 2}.
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(static_cast<uint32_t>(parse_u64(item)));
  return out;
}

Config load_config(const std::string &path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("quillsim: cannot read config " + path);
  Config c;
  std::string line;
  int lineno = 0;
  while (std::getline(f, line)) {
    ++lineno;
    auto hash = line.find('#');
    // Text after '#' is dropped; a line left blank is skipped at the next step.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key)) continue;
    // Builds the exception without throwing it, and names the file and line, as in "quillsim:
    // cfg:7: unknown key foo".
    auto bad = [&](const std::string &why) {
      return std::runtime_error("quillsim: " + path + ":" + std::to_string(lineno) + ": " + why);
    };
    try {
      if (key == "gpu") {
        GpuDesc g;
        std::string kv;
        // A gpu line is a list of key=value words, e.g. "gpu gpu_id=1001 location=0000:09:00.0
        // minor=128 vram_mib=64". vram_mib is shifted left by 20, so 64 becomes 67108864 bytes.
        // Keys not given keep the GpuDesc defaults.
        while (ls >> kv) {
          auto eq = kv.find('=');
          if (eq == std::string::npos) throw bad("expected key=value, got " + kv);
          std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
          if (k == "gpu_id") g.gpu_id = static_cast<uint32_t>(parse_u64(v));
          else if (k == "location") g.location = v;
          else if (k == "name") g.name = v;
          else if (k == "minor") g.drm_minor = static_cast<uint32_t>(parse_u64(v));
          else if (k == "isa") g.isa_major = static_cast<uint32_t>(parse_u64(v));
          else if (k == "engines") g.sdma_engines = static_cast<uint32_t>(parse_u64(v));
          else if (k == "queues") g.sdma_queues_per_engine = static_cast<uint32_t>(parse_u64(v));
          else if (k == "vram_mib") g.vram_bytes = parse_u64(v) << 20;
          else if (k == "direct") g.direct_links = parse_list(v);
          else if (k == "indirect") g.indirect_links = parse_list(v);
          else throw bad("unknown gpu key " + k);
        }
        // A location is required because generate_tree names the PCI directory after it.
        if (g.location.empty()) throw bad("gpu without location");
        c.topo.gpus.push_back(g);
        continue;
      }
      // Every other key takes exactly one value; words after it are ignored.
      std::string v;
      if (!(ls >> v)) throw bad("missing value for " + key);
      if (key == "cpu_nodes") c.topo.num_cpu_nodes = static_cast<uint32_t>(parse_u64(v));
      else if (key == "platform_env") c.topo.platform_env = static_cast<uint32_t>(parse_u64(v));
      else if (key == "support_rc_snoop") c.topo.support_rc_snoop = static_cast<uint32_t>(parse_u64(v));
      else if (key == "page_size") c.topo.page_size = static_cast<long>(parse_u64(v));
      else if (key == "root_user") c.topo.root_user = parse_u64(v) != 0;
      else if (key == "timeout_scale") c.timeout_scale = std::stod(v);
      else if (key == "root_dir") c.root_dir = v;
      else if (key == "shared_dir") c.shared_dir = v;
      else throw bad("unknown key " + key);
    } catch (const std::invalid_argument &) {
      // Catches number parsing errors from both the gpu keys and the single-value keys.
      throw bad("not a number");
    } catch (const std::out_of_range &) {
      throw bad("number out of range");
    }
  }
  // A config must declare at least one GPU; the constructor checks this again for configs not read
  // from a file.
  if (c.topo.gpus.empty()) throw std::runtime_error("quillsim: " + path + ": no gpu line");
  return c;
}

Config config_from_env() {
  // An empty QUILLSIM_CONFIG counts as unset, which falls back to the two-GPU topology at its
  // default size.
  const char *p = getenv("QUILLSIM_CONFIG");
  if (p && *p) return load_config(p);
  Config c;
  c.topo = two_gpus();
  return c;
}

void Simulator::Impl::generate_tree() {
  // Writes the device files and the sysfs-like tree under root that the library reads through
  // fopen and opendir. CPU nodes are numbered first, then GPU i is node num_cpu_nodes + i.
  const Topology &t = cfg.topo;
  fs::path r(root);
  // An empty file, so that opening "/dev/quill" under the root succeeds.
  write_file(r / "dev/quill", "");
  fs::path sys = r / "sys/devices/virtual/quill/quill/layout";
  std::ostringstream props;
  props << "num_cpu_nodes " << t.num_cpu_nodes << "\n"
        << "num_total_nodes " << t.num_cpu_nodes + t.gpus.size() << "\n"
        << "support_rc_snoop " << t.support_rc_snoop << "\n"
        << "platform_env " << t.platform_env << "\n";
  write_file(sys / "properties", props.str());
  // Each CPU node gets gpu_id 0 and a fixed core count.
  for (uint32_t n = 0; n < t.num_cpu_nodes; ++n) {
    fs::path nd = sys / "nodes" / std::to_string(n);
    write_file(nd / "gpu_id", "0\n");
    write_file(nd / "properties", "cpu_cores_count 4\n");
  }
  for (size_t i = 0; i < t.gpus.size(); ++i) {
    const GpuDesc &g = t.gpus[i];
    uint32_t node = t.num_cpu_nodes + static_cast<uint32_t>(i);
    fs::path nd = sys / "nodes" / std::to_string(node);
    write_file(nd / "gpu_id", std::to_string(g.gpu_id) + "\n");
    write_file(nd / "location", g.location + "\n");
    write_file(nd / "name", g.name + "\n");
    std::ostringstream p;
    p << "drm_render_minor " << g.drm_minor << "\n"
      << "isa_major " << g.isa_major << "\n"
      << "num_sdma_engines " << g.sdma_engines << "\n"
      << "num_sdma_queues_per_engine " << g.sdma_queues_per_engine << "\n";
    write_file(nd / "properties", p.str());
    fs::create_directories(nd / "direct_links");
    fs::create_directories(nd / "indirect_links");
    // Each link gets its own directory, numbered from 0, whose properties name this node and the
    // target node.
    for (size_t k = 0; k < g.direct_links.size(); ++k)
      write_file(nd / "direct_links" / std::to_string(k) / "properties",
                 "type 11\nfrom " + std::to_string(node) + "\nto " + std::to_string(g.direct_links[k]) + "\n");
    for (size_t k = 0; k < g.indirect_links.size(); ++k)
      write_file(nd / "indirect_links" / std::to_string(k) / "properties",
                 "type 2\nfrom " + std::to_string(node) + "\nto " + std::to_string(g.indirect_links[k]) + "\n");
    // An empty render node file, so opening "/dev/dri/renderD<minor>" resolves.
    write_file(r / "dev/dri" / ("renderD" + std::to_string(g.drm_minor)), "");
    fs::path pci = r / "sys/bus/pci/devices" / g.location;
    // The visible VRAM and XTT sizes default to the VRAM size when 0. The sizes are written in
    // KiB, so 64 MiB becomes 65536.
    uint64_t vis = g.vis_vram_bytes ? g.vis_vram_bytes : g.vram_bytes;
    uint64_t xtt = g.xtt_bytes ? g.xtt_bytes : g.vram_bytes;
    write_file(pci / "mem_info_xtt_total", std::to_string(xtt / 1024) + "\n");
    write_file(pci / "mem_vis_vram_total", std::to_string(vis / 1024) + "\n");
    write_file(pci / "mem_vram_total", std::to_string(g.vram_bytes / 1024) + "\n");
  }
  std::ostringstream vm;
  vm << "quill vm: " << t.gpus.size() << " gpus, vmid " << kVmid << "\n";
  write_file(r / "sys/kernel/debug/quill/vm", vm.str());
}

void Simulator::Impl::open_memory() {
  for (size_t i = 0; i < cfg.topo.gpus.size(); ++i) {
    auto g = std::make_unique<Gpu>();
    g->desc = cfg.topo.gpus[i];
    // VRAM is rounded up to whole pages: 10000 bytes becomes 12288, which is 3 pages.
    uint64_t bytes = (g->desc.vram_bytes + kPhysPage - 1) & ~(kPhysPage - 1);
    g->npages = bytes / kPhysPage;
    // Files are named by gpu_id in the shared directory, so processes given the same shared_dir
    // share both the memory and the page map.
    std::string base = shared + "/gpu" + std::to_string(g->desc.gpu_id);
    g->mem_fd = ::open((base + ".mem").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    g->map_fd = ::open((base + ".pages").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g->mem_fd < 0 || g->map_fd < 0) throw std::runtime_error("quillsim: cannot open memory files in " + shared);
    // Creation and size are agreed under the page-map lock, so two processes can start together.
    flock(g->map_fd, LOCK_EX);
    struct stat st {};
    fstat(g->mem_fd, &st);
    int rc = 0;
    // Files are only ever grown, so a file already made larger by another process keeps its size.
    if (static_cast<uint64_t>(st.st_size) < bytes) rc |= ftruncate(g->mem_fd, static_cast<off_t>(bytes));
    fstat(g->map_fd, &st);
    // The page map holds one byte per page, so its size in bytes equals npages.
    if (static_cast<uint64_t>(st.st_size) < g->npages) rc |= ftruncate(g->map_fd, static_cast<off_t>(g->npages));
    flock(g->map_fd, LOCK_UN);
    if (rc) throw std::runtime_error("quillsim: cannot size memory files");
    void *m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, g->mem_fd, 0);
    // MAP_SHARED, so page marks and memory contents written here are seen by every process mapping
    // the same files.
    void *p = ::mmap(nullptr, g->npages, PROT_READ | PROT_WRITE, MAP_SHARED, g->map_fd, 0);
    if (m == MAP_FAILED || p == MAP_FAILED) throw std::runtime_error("quillsim: cannot map GPU memory");
    g->mem = static_cast<char *>(m);
    g->pages = static_cast<uint8_t *>(p);
    // db_slots must already be set; the constructor sets it before calling open_memory.
    g->slot_used.assign(db_slots, false);
    gpus.push_back(std::move(g));
  }
  // The doorbells live in an anonymous memfd, not the shared directory, so only this simulator's
  // view and its mmap callers see them.
  db_fd = memfd_create("quill-doorbells", MFD_CLOEXEC);
  size_t db_bytes = static_cast<size_t>(dbpage) * gpus.size();
  if (db_fd < 0 || ftruncate(db_fd, static_cast<off_t>(db_bytes)) != 0)
    throw std::runtime_error("quillsim: cannot create doorbell memory");
  void *d = ::mmap(nullptr, db_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, db_fd, 0);
  if (d == MAP_FAILED) throw std::runtime_error("quillsim: cannot map doorbell memory");
  db_base = static_cast<char *>(d);
}

void Simulator::Impl::start_engines() {
  // Called last in the constructor, after memory and doorbells exist, since engines read both.
  for (size_t i = 0; i < gpus.size(); ++i) gpus[i]->engine = std::thread([this, i] { engine_loop(static_cast<int>(i)); });
}

// Also runs from the constructor's catch on a partly built object, so every step checks its own
// handle first. Engines are joined before anything they read is torn down.
void Simulator::Impl::shutdown() {
  {
    std::lock_guard<std::mutex> g(mu);
    // Set under mu, so an engine or waiter that checks the flag under mu cannot miss it before the
    // notifies.
    stopping = true;
  }
  engine_cv.notify_all();
  event_cv.notify_all();
  for (auto &g : gpus)
    if (g->engine.joinable()) g->engine.join();
  {
    // Clearing the maps under the writer lock removes every GPU address translation before
    // allocations go away.
    std::unique_lock<std::shared_mutex> w(maps_mu);
    for (auto &g : gpus) g->vm.clear();
  }
  queues.clear();
  // Destroying the allocations runs their Backing releases while the page-map files are still
  // mapped and open.
  allocs.clear();  // gives back this process's physical pages
  for (auto &g : gpus) {
    if (g->mem) ::munmap(g->mem, g->npages * kPhysPage);
    if (g->pages) ::munmap(g->pages, g->npages);
    if (g->mem_fd >= 0) ::close(g->mem_fd);
    if (g->map_fd >= 0) ::close(g->map_fd);
  }
  if (db_base) ::munmap(db_base, static_cast<size_t>(dbpage) * gpus.size());
  if (db_fd >= 0) ::close(db_fd);
  // Descriptors still open through the seam are closed, and their mappings undone below.
  for (auto &[fd, kind] : fds) ::close(fd);
  for (auto &[addr, len] : mappings) ::munmap(reinterpret_cast<void *>(addr), len);
  // The error_code overloads keep removal failures from throwing out of the destructor.
  std::error_code ec;
  if (own_root) fs::remove_all(root, ec);
  if (own_shared) fs::remove_all(shared, ec);
}

// ============================================================================
// Physical memory
// ============================================================================

bool Simulator::Impl::phys_alloc(int gi, uint64_t bytes, std::vector<Extent> &out) {
  Gpu &g = *gpus[static_cast<size_t>(gi)];
  // Rounds up to whole pages, and a zero-byte request still takes one page: 5000 bytes needs 2
  // pages.
  uint64_t need = (bytes + kPhysPage - 1) / kPhysPage;
  if (need == 0) need = 1;
  // The budget is checked before the page map is touched. With a budget of 64 KiB and 60 KiB held,
  // a request for 8 KiB fails.
  if (g.budget && g.held + need * kPhysPage > g.budget) return false;
  // The page-map lock is held until every return below, so no other process can take the same free
  // pages.
  flock(g.map_fd, LOCK_EX);
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // (first page, pages)
  // First fit for the whole buffer; otherwise gather free runs, largest pieces first.
  uint64_t run_start = 0, run_len = 0;
  // First pass: first fit, the lowest run of need free pages.
  for (uint64_t p = 0; p < g.npages; ++p) {
    if (g.pages[p] == 0) {
      if (run_len == 0) run_start = p;
      if (++run_len == need) {
        runs = {{run_start, need}};
        break;
      }
    } else {
      run_len = 0;
    }
  }
  // Second pass, when no single run fits. All free runs are collected, sorted longest first, and
  // taken until need is covered, in at most kMaxExtents pieces. With need 5 and free runs of 3, 2
  // and 4, it takes all 4 pages of the longest run and then 1 page of the 3-page run.
  if (runs.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>> free_runs;
    run_len = 0;
    // Running to p == npages closes off a free run that reaches the last page.
    for (uint64_t p = 0; p <= g.npages; ++p) {
      if (p < g.npages && g.pages[p] == 0) {
        if (run_len == 0) run_start = p;
        ++run_len;
      } else if (run_len) {
        free_runs.emplace_back(run_start, run_len);
        run_len = 0;
      }
    }
    // Ties in length keep no particular order; std::sort is not stable.
    std::sort(free_runs.begin(), free_runs.end(), [](auto &a, auto &b) { return a.second > b.second; });
    uint64_t left = need;
    for (auto &fr : free_runs) {
      if (left == 0 || runs.size() == kMaxExtents) break;
      uint64_t take = std::min(left, fr.second);
      runs.emplace_back(fr.first, take);
      left -= take;
    }
    // Too few free pages, or too many pieces needed: nothing has been marked yet, so only the lock
    // is released.
    if (left) {
      flock(g.map_fd, LOCK_UN);
      return false;
    }
    // Sorting by first page puts the extents in physical address order, and that is the order the
    // buffer's bytes follow.
    std::sort(runs.begin(), runs.end());
  }
  for (auto &[first, n] : runs) {
    // Byte 1 marks a page taken in the shared map.
    memset(g.pages + first, 1, n);
#ifdef MADV_POPULATE_WRITE
    // Fault the engine's view of fresh memory in now rather than page by page inside a timed copy.
    madvise(g.mem + first * kPhysPage, n * kPhysPage, MADV_POPULATE_WRITE);
#endif
    // The physical address is the GPU base plus the page offset, and the host pointer is the same
    // offset into the mapped memory file.
    out.push_back(Extent{pa_base(static_cast<size_t>(gi)) + first * kPhysPage, n * kPhysPage, g.mem + first * kPhysPage});
  }
  flock(g.map_fd, LOCK_UN);
  g.held += need * kPhysPage;
  return true;
}

void Simulator::Impl::phys_free(int gi, const std::vector<Extent> &ext) {
  Gpu &g = *gpus[static_cast<size_t>(gi)];
  flock(g.map_fd, LOCK_EX);
  for (const Extent &e : ext) {
    // The page index is the offset from the GPU base; extents from phys_alloc are whole pages, so
    // size / kPhysPage is exact.
    uint64_t first = (e.pa - pa_base(static_cast<size_t>(gi))) / kPhysPage;
    memset(g.pages + first, 0, e.size / kPhysPage);
    g.held -= e.size;
  }
  flock(g.map_fd, LOCK_UN);
}

bool Simulator::Impl::resolve_pa(uint64_t pa, uint64_t size, Extent &out) const {
  // pa (2 << 40) + 0x3000 gives idx 2, that is GPU 1 at offset 0x3000.
  uint64_t idx = pa >> kPaShift;
  if (idx == 0 || idx > gpus.size()) return false;
  const Gpu &g = *gpus[idx - 1];
  uint64_t off = pa - pa_base(idx - 1);
  // The offset must be page-aligned and the size nonzero. The range must fit in the GPU's memory,
  // and off + size must not wrap around.
  if (off % kPhysPage || size == 0 || off + size > g.npages * kPhysPage || off + size < off) return false;
  out = Extent{pa, size, g.mem + off};
  return true;
}

// ============================================================================
// GPU address translation (maps_mu held)
// ============================================================================

char *Simulator::Impl::translate(int gi, uint64_t va, uint64_t &contig) const {
  const auto &vm = gpus[static_cast<size_t>(gi)]->vm;
  // upper_bound then one step back finds the mapping with the largest start at or below va.
  auto it = vm.upper_bound(va);
  if (it == vm.begin()) return nullptr;
  --it;
  const Mapping &m = it->second;
  if (va >= m.va + m.size) return nullptr;
  uint64_t off = va - m.va;
  for (const Extent &e : m.extents) {
    if (off < e.size) {
      // contig is what remains in this extent, capped at the mapping's end. Take extents of 8192
      // and 4096 at V: V + 10000 lies in the second extent at offset 1808, so contig = min(2288,
      // 2288) = 2288.
      contig = std::min(e.size - off, m.va + m.size - va);
      return e.host + off;
    }
    off -= e.size;
  }
  return nullptr;
}

bool Simulator::Impl::gpu_read(int gi, uint64_t va, void *out, size_t n) const {
  char *o = static_cast<char *>(out);
  // Copies piece by piece across extents. It stops with false at the first unmapped byte, and the
  // bytes before it are already copied.
  while (n) {
    uint64_t c = 0;
    char *p = translate(gi, va, c);
    if (!p) return false;
    size_t k = static_cast<size_t>(std::min<uint64_t>(c, n));
    memcpy(o, p, k);
    o += k;
    va += k;
    n -= k;
  }
  return true;
}

bool Simulator::Impl::gpu_write(int gi, uint64_t va, const void *in, size_t n) const {
  const char *s = static_cast<const char *>(in);
  // Writes piece by piece in the same way; on false, the bytes before the unmapped address are
  // already written.
  while (n) {
    uint64_t c = 0;
    char *p = translate(gi, va, c);
    if (!p) return false;
    size_t k = static_cast<size_t>(std::min<uint64_t>(c, n));
    memcpy(p, s, k);
    s += k;
    va += k;
    n -= k;
  }
  return true;
}

bool Simulator::Impl::gpu_copy(int gi, uint64_t dst, uint64_t src, uint64_t n) const {
  while (n) {
    uint64_t cs = 0, cd = 0;
    char *ps = translate(gi, src, cs);
    char *pd = translate(gi, dst, cd);
    if (!ps || !pd) return false;
    // Each chunk is the shortest of the two contiguous runs and the bytes left, so neither side
    // crosses an extent boundary.
    uint64_t k = std::min({cs, cd, n});
    // memmove, because source and destination may overlap within the same GPU memory.
    memmove(pd, ps, static_cast<size_t>(k));
    src += k;
    dst += k;
    n -= k;
  }
  return true;
}

// ============================================================================
// Requests
// ============================================================================

const char *Simulator::request_name(unsigned long code) {
  // Codes not listed get "UNKNOWN".
  switch (code) {
    case QUILL_IOC_GET_VERSION: return "GET_VERSION";
    case QUILL_IOC_CREATE_QUEUE: return "CREATE_QUEUE";
    case QUILL_IOC_DESTROY_QUEUE: return "DESTROY_QUEUE";
    case QUILL_IOC_CREATE_EVENT: return "CREATE_EVENT";
    case QUILL_IOC_DESTROY_EVENT: return "DESTROY_EVENT";
    case QUILL_IOC_SET_EVENT: return "SET_EVENT";
    case QUILL_IOC_RESET_EVENT: return "RESET_EVENT";
    case QUILL_IOC_WAIT_EVENTS: return "WAIT_EVENTS";
    case QUILL_IOC_GET_PROCESS_VM_RANGES: return "GET_PROCESS_VM_RANGES";
    case QUILL_IOC_ALLOC_GPU_MEMORY: return "ALLOC_GPU_MEMORY";
    case QUILL_IOC_FREE_GPU_MEMORY: return "FREE_GPU_MEMORY";
    case QUILL_IOC_MAP_GPU_MEMORY: return "MAP_GPU_MEMORY";
    case QUILL_IOC_UNMAP_GPU_MEMORY: return "UNMAP_GPU_MEMORY";
    case QUILL_IOC_VA_TO_PA: return "VA_TO_PA";
    case QUILL_IOC_SET_SDMA_WPTR: return "SET_SDMA_WPTR";
    case QUILL_IOC_TRIGGER_INT: return "TRIGGER_INT";
    case QUILL_IOC_IMPORT_SHMEM: return "IMPORT_SHMEM";
    case QUILL_IOC_EXPORT_SHMEM: return "EXPORT_SHMEM";
    case QUILL_IOC_SUBMIT_PACKET: return "SUBMIT_PACKET";
    default: return "UNKNOWN";
  }
}

int Simulator::Impl::dispatch(unsigned long code, void *arg) {
  // mu is held for the whole request. Only do_wait releases it, and only while it sleeps.
  std::unique_lock<std::mutex> lk(mu);
  size_t rs = record_size(code);
  Request rq;
  rq.code = code;
  // The input record is captured before the handler changes the argument, so the log shows both
  // sides.
  if (arg && rs) rq.in.assign(static_cast<uint8_t *>(arg), static_cast<uint8_t *>(arg) + rs);
  int err = 0;
  // The first burst that matches the code (or has code 0) gives its error and loses one count; it
  // is erased once used up. A burst hit skips the nth-fault counters for that request.
  for (auto it = bursts.begin(); it != bursts.end(); ++it) {
    if ((it->code == 0 || it->code == code) && it->count > 0) {
      err = it->err;
      if (--it->count == 0) bursts.erase(it);
      break;
    }
  }
  if (!err) {
    // Each matching nth fault is decremented until one reaches 0, and that one fails the request.
    // fail_request(code, 3, EIO) lets two matching requests through and fails the third.
    for (auto it = nth_faults.begin(); it != nth_faults.end(); ++it) {
      if (it->code == 0 || it->code == code) {
        if (--it->remaining == 0) {
          err = it->err;
          nth_faults.erase(it);
          break;
        }
      }
    }
  }
  if (!err && queue_timeouts && (code == QUILL_IOC_CREATE_QUEUE || code == QUILL_IOC_SUBMIT_PACKET)) err = ETIMEDOUT;
  // A null argument gets EFAULT only after fault injection, so injected errors take precedence.
  if (!err && !arg) err = EFAULT;
  if (!err) {
    switch (code) {
      case QUILL_IOC_GET_VERSION: {
        auto &a = *static_cast<quill_version_args *>(arg);
        a.major = cfg.topo.version_major;
        a.minor = cfg.topo.version_minor;
        break;
      }
      case QUILL_IOC_GET_PROCESS_VM_RANGES: {
        auto &a = *static_cast<quill_vm_ranges_args *>(arg);
        // Exactly one range record must be requested.
        if (!a.ranges_ptr || a.num_ranges != 1) {
          err = EINVAL;
          break;
        }
        memcpy(reinterpret_cast<void *>(a.ranges_ptr), &cfg.topo.vm, sizeof(quill_vm_ranges));
        break;
      }
      case QUILL_IOC_ALLOC_GPU_MEMORY: err = do_alloc(*static_cast<quill_alloc_memory_args *>(arg)); break;
      case QUILL_IOC_FREE_GPU_MEMORY: err = do_free(*static_cast<quill_free_memory_args *>(arg)); break;
      case QUILL_IOC_MAP_GPU_MEMORY: err = do_map(*static_cast<quill_map_memory_args *>(arg)); break;
      case QUILL_IOC_UNMAP_GPU_MEMORY: err = do_unmap(*static_cast<quill_unmap_memory_args *>(arg)); break;
      case QUILL_IOC_VA_TO_PA: err = do_va_to_pa(*static_cast<quill_va_to_pa_args *>(arg)); break;
      case QUILL_IOC_EXPORT_SHMEM: err = do_export(*static_cast<quill_export_shmem_args *>(arg)); break;
      case QUILL_IOC_IMPORT_SHMEM: err = do_import(*static_cast<quill_import_shmem_args *>(arg)); break;
      case QUILL_IOC_CREATE_QUEUE: err = do_create_queue(*static_cast<quill_create_queue_args *>(arg)); break;
      case QUILL_IOC_DESTROY_QUEUE: err = do_destroy_queue(*static_cast<quill_destroy_queue_args *>(arg)); break;
      case QUILL_IOC_SUBMIT_PACKET: err = do_submit(*static_cast<quill_submit_packet_args *>(arg)); break;
      case QUILL_IOC_SET_SDMA_WPTR: err = do_set_wptr(*static_cast<quill_set_sdma_wptr_args *>(arg)); break;
      case QUILL_IOC_CREATE_EVENT: err = do_create_event(*static_cast<quill_create_event_args *>(arg)); break;
      case QUILL_IOC_DESTROY_EVENT:
      case QUILL_IOC_SET_EVENT:
      case QUILL_IOC_RESET_EVENT: err = do_event(code, *static_cast<quill_event_args *>(arg)); break;
      case QUILL_IOC_WAIT_EVENTS: err = do_wait(lk, *static_cast<quill_wait_events_args *>(arg)); break;
      case QUILL_IOC_TRIGGER_INT: err = do_trigger(*static_cast<quill_trigger_int_args *>(arg)); break;
      // Unknown codes fail with ENOTTY and are still logged.
      default: err = ENOTTY; break;
    }
  }
  // A successful event creation bumps activity, which makes the engines watch their doorbells
  // closely again.
  if (!err && code == QUILL_IOC_CREATE_EVENT) {
    activity.fetch_add(1, std::memory_order_relaxed);
    engine_cv.notify_all();
  }
  rq.result = err ? -1 : 0;
  rq.err = err;
  // The output record is taken even for failed requests, capturing whatever the handler wrote
  // before failing.
  if (arg && rs) rq.out.assign(static_cast<uint8_t *>(arg), static_cast<uint8_t *>(arg) + rs);
  log.push_back(std::move(rq));
  if (err) {
    // Failure follows the ioctl convention: errno is set and -1 is returned.
    errno = err;
    return -1;
  }
  return 0;
}

int Simulator::Impl::do_alloc(quill_alloc_memory_args &a) {
  // A zero size or a nonzero reserved field is refused.
  if (a.size == 0 || a.reserved) return EINVAL;
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  Alloc al;
  al.gpu = gi;
  al.va = a.va_addr;
  al.size = a.size;
  al.flags = a.flags;
  // The handle is drawn before the memory checks, so a failed allocation still uses up a handle
  // number.
  uint64_t h = next_handle++;
  if (a.flags & 0x4u) {  // host memory: the offset is the host buffer
    if (!a.mmap_offset) return EINVAL;
    al.kind = Alloc::kHost;
    // A host extent's pa is the tag OR'd with the host address, and its host pointer is the
    // caller's own buffer.
    al.extents.push_back(Extent{kHostPaTag | a.mmap_offset, a.size, reinterpret_cast<char *>(a.mmap_offset)});
    al.token = a.mmap_offset;
  } else {
    if (!phys_alloc(gi, a.size, al.extents)) return ENOMEM;
    al.kind = Alloc::kVram;
    // Handle 3 gives token 0x600000. mmap on a render descriptor looks for this value among VRAM
    // allocations.
    al.token = h << 21;
    // The extents are captured by value, so the release works even after this Alloc is gone.
    auto ext = al.extents;
    al.backing = std::make_shared<Backing>();
    al.backing->release = [this, gi, ext] { phys_free(gi, ext); };
    a.mmap_offset = al.token;
  }
  // For host allocations mmap_offset is left as the caller's buffer address.
  a.handle = h;
  allocs.emplace(h, std::move(al));
  return 0;
}

void Simulator::Impl::remove_mappings(Alloc &al) {
  // The exclusive lock waits out any engine translating through these maps before entries are
  // erased.
  std::unique_lock<std::shared_mutex> w(maps_mu);
  for (auto &[gi, va] : al.mapped) gpus[static_cast<size_t>(gi)]->vm.erase(va);
  al.mapped.clear();
}

int Simulator::Impl::do_free(quill_free_memory_args &a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end()) return EINVAL;
  // Mappings go first, so no engine can reach the memory once the Backing frees the pages.
  remove_mappings(it->second);
  if (a.handle == event_page_handle) event_page_handle = 0;
  // Erasing drops this allocation's share of the Backing. The pages return only when no export
  // still holds it.
  allocs.erase(it);
  return 0;
}

int Simulator::Impl::do_map(quill_map_memory_args &a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end() || a.n_devices == 0 || !a.device_ids_ptr || a.reserved20 || a.reserved36) return EINVAL;
  Alloc &al = it->second;
  if (al.kind == Alloc::kExport) return EINVAL;
  const uint32_t *ids = reinterpret_cast<const uint32_t *>(a.device_ids_ptr);
  // A va in the request overrides the one given at allocation; with neither, the map is refused.
  uint64_t va = a.va_addr ? a.va_addr : al.va;
  if (!va) return EINVAL;
  std::vector<int> targets;
  for (uint32_t i = 0; i < a.n_devices; ++i) {
    int gi = gpu_index(ids[i]);
    if (gi < 0) return EINVAL;
    targets.push_back(gi);
  }
  // Two passes: every target GPU is checked for overlap first, so either all mappings are added or
  // none.
  std::unique_lock<std::shared_mutex> w(maps_mu);
  for (int gi : targets) {
    auto &vm = gpus[static_cast<size_t>(gi)]->vm;
    auto nx = vm.lower_bound(va);
    // A mapping starting before va + size overlaps. With an existing mapping at 0x2000, a new one
    // at 0x1800 of size 0x1000 is refused with EBUSY.
    if (nx != vm.end() && nx->first < va + al.size) return EBUSY;
    if (nx != vm.begin()) {
      auto pv = std::prev(nx);
      // A mapping that starts below va but ends past it also overlaps.
      if (pv->second.va + pv->second.size > va) return EBUSY;
    }
  }
  for (int gi : targets) {
    // Each GPU gets its own copy of the extents.
    gpus[static_cast<size_t>(gi)]->vm.emplace(va, Mapping{va, al.size, a.handle, al.extents});
    al.mapped.emplace_back(gi, va);
  }
  return 0;
}

int Simulator::Impl::do_unmap(quill_unmap_memory_args &a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end() || a.n_devices == 0 || !a.device_ids_ptr) return EINVAL;
  Alloc &al = it->second;
  const uint32_t *ids = reinterpret_cast<const uint32_t *>(a.device_ids_ptr);
  // A first pass checks that every listed device currently maps this allocation, so a bad id
  // changes nothing.
  std::unique_lock<std::shared_mutex> w(maps_mu);
  for (uint32_t i = 0; i < a.n_devices; ++i) {
    int gi = gpu_index(ids[i]);
    auto m = std::find_if(al.mapped.begin(), al.mapped.end(), [gi](auto &p) { return p.first == gi; });
    if (gi < 0 || m == al.mapped.end()) return EINVAL;
  }
  for (uint32_t i = 0; i < a.n_devices; ++i) {
    int gi = gpu_index(ids[i]);
    auto m = std::find_if(al.mapped.begin(), al.mapped.end(), [gi](auto &p) { return p.first == gi; });
    gpus[static_cast<size_t>(gi)]->vm.erase(m->second);
    al.mapped.erase(m);
  }
  return 0;
}

int Simulator::Impl::do_va_to_pa(quill_va_to_pa_args &a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  std::shared_lock<std::shared_mutex> r(maps_mu);
  const auto &vm = gpus[static_cast<size_t>(gi)]->vm;
  // The same lookup as translate, but it yields the physical address instead of a host pointer.
  auto it = vm.upper_bound(a.va_addr);
  if (it == vm.begin()) return EFAULT;
  --it;
  const Mapping &m = it->second;
  if (a.va_addr >= m.va + m.size) return EFAULT;
  uint64_t off = a.va_addr - m.va;
  for (const Extent &e : m.extents) {
    if (off < e.size) {
      a.pa_addr = e.pa + off;
      // Bit 0x1 is always set; 0x2 is added when the extent carries the host tag.
      a.pte = 0x1u | ((e.pa & kHostPaTag) ? 0x2u : 0u);
      return 0;
    }
    off -= e.size;
  }
  return EFAULT;
}

int Simulator::Impl::do_export(quill_export_shmem_args &a) {
  auto it = allocs.find(a.handle);
  if (it == allocs.end() || !a.list_ptr) return EINVAL;
  const Alloc &al = it->second;
  // Only VRAM allocations can be exported, and only through their owning GPU.
  if (al.kind != Alloc::kVram || gpu_index(a.gpu_id) != al.gpu) return EINVAL;
  // Capacity comes from list_bytes; a list too small fails with ENOSPC before anything is written.
  uint64_t cap = a.list_bytes / sizeof(shmem_page);
  if (al.extents.size() > cap) return ENOSPC;
  auto *list = reinterpret_cast<shmem_page *>(a.list_ptr);
  uint64_t left = al.size;
  for (size_t i = 0; i < al.extents.size(); ++i) {
    list[i].pa = al.extents[i].pa;
    // Sizes are clipped so that they total the allocation size. A 5000-byte buffer in one
    // 8192-byte extent exports size 5000.
    list[i].size = std::min(left, al.extents[i].size);
    left -= list[i].size;
  }
  Alloc ex;
  ex.kind = Alloc::kExport;
  ex.gpu = al.gpu;
  ex.size = al.size;
  ex.backing = al.backing;  // the pages stay until the export is freed too
  ex.extents = al.extents;
  uint64_t h = next_handle++;
  allocs.emplace(h, std::move(ex));
  // count reports how many list entries were filled.
  a.count = static_cast<uint32_t>(al.extents.size());
  a.export_handle = h;
  return 0;
}

int Simulator::Impl::do_import(quill_import_shmem_args &a) {
  int gi = gpu_index(a.gpu_id);
  // The list must have between 1 and kMaxExtents entries.
  if (gi < 0 || a.count == 0 || a.count > kMaxExtents || !a.list_ptr || a.reserved36) return EINVAL;
  // remote_base is only allowed when that flag bit is set.
  if ((a.flags & 0x8000000u) == 0 && a.remote_base) return EINVAL;
  const auto *list = reinterpret_cast<const shmem_page *>(a.list_ptr);
  Alloc al;
  al.kind = Alloc::kImport;
  al.gpu = gi;
  al.va = a.va_addr;
  for (uint32_t i = 0; i < a.count; ++i) {
    Extent e{};
    // Sizes are rounded up to whole pages for the range check, because resolve_pa refuses nothing
    // smaller than the range it checks; the exact size is kept in the extent.
    uint64_t sz = (list[i].size + kPhysPage - 1) & ~(kPhysPage - 1);
    // One entry that fails to resolve fails the whole import, for example a physical address of a
    // GPU index this process does not have.
    if (!resolve_pa(list[i].pa, sz, e)) return EINVAL;
    e.size = list[i].size;
    al.extents.push_back(e);
    al.size += list[i].size;
  }
  uint64_t h = next_handle++;
  // Imports get a token like VRAM, but render mmap matches only kVram allocations, so this token
  // is not accepted there.
  al.token = h << 21;
  allocs.emplace(h, std::move(al));
  a.handle = h;
  return 0;
}

int Simulator::Impl::do_create_queue(quill_create_queue_args &a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  Gpu &g = *gpus[static_cast<size_t>(gi)];
  bool ccx = a.queue_type >= 4 && a.queue_type <= 7;
  if (!ccx && a.queue_type > 1) return EINVAL;
  // The queue limit per GPU is engines times queues per engine, at least 1.
  uint32_t limit = std::max(1u, g.desc.sdma_engines * g.desc.sdma_queues_per_engine);
  uint32_t busy = 0;
  for (auto &[id, q] : queues)
    if (q->gpu == gi) ++busy;
  if (busy >= limit) return ENOSPC;
  auto q = std::make_shared<Queue>();
  q->gpu = gi;
  q->type = a.queue_type;
  if (!ccx) {
    if (a.ring_size == 0 || a.ring_size % 4 || a.queue_word60 != 1 || a.queue_word136 != 1) return EINVAL;
    // The ring layout must be contiguous: the write pointer at ring base plus size, the read
    // pointer 8 bytes later.
    if (a.write_pointer_address != a.ring_base_address + a.ring_size ||
        a.read_pointer_address != a.write_pointer_address + 8)
      return EINVAL;
    // Read-locks the maps only for the two address checks.
    std::shared_lock<std::shared_mutex> r(maps_mu);
    uint64_t c = 0;
    if (!translate(gi, a.ring_base_address, c) || !translate(gi, a.read_pointer_address, c)) return EFAULT;
    q->ring_va = a.ring_base_address;
    q->ring_size = a.ring_size;
    q->wptr_va = a.write_pointer_address;
    q->rptr_va = a.read_pointer_address;
  }
  uint32_t slot = 0;
  while (slot < db_slots && g.slot_used[slot]) ++slot;
  if (slot == db_slots) return ENOSPC;
  g.slot_used[slot] = true;
  q->slot = slot;
  q->id = next_queue++;
  // Doorbell offset is GPU index times the doorbell page plus 8 per slot; with 16384-byte pages,
  // GPU 1 slot 2 is 16400.
  q->doorbell_offset = static_cast<uint64_t>(gi) * static_cast<uint64_t>(dbpage) + slot * 8ull;
  q->doorbell = reinterpret_cast<std::atomic<uint64_t> *>(db_base + q->doorbell_offset);
  q->doorbell->store(0);
  // Engines are assigned round-robin by slot, and ring_id equals the slot.
  q->engine_id = slot % std::max(1u, g.desc.sdma_engines);
  q->ring_id = slot;
  a.queue_id = q->id;
  a.doorbell_offset = q->doorbell_offset;
  if (!ccx) {
    a.engine_id = q->engine_id;
    a.ring_id = q->ring_id;
    a.vmid = kVmid;
  }
  queues.emplace(q->id, q);
  // Release order publishes the new queue to engines that acquire the version before taking a
  // snapshot.
  queues_version.fetch_add(1, std::memory_order_release);
  return 0;
}

int Simulator::Impl::do_destroy_queue(quill_destroy_queue_args &a) {
  auto it = queues.find(a.queue_id);
  if (it == queues.end()) return EINVAL;
  Queue &q = *it->second;
  // An engine snapshot may still hold the queue; the flag makes it skip the queue until the next
  // snapshot drops it.
  q.destroyed = true;
  gpus[static_cast<size_t>(q.gpu)]->slot_used[q.slot] = false;
  queues.erase(it);
  queues_version.fetch_add(1, std::memory_order_release);
  return 0;
}

int Simulator::Impl::do_submit(quill_submit_packet_args &a) {
  auto it = queues.find(a.queue_id);
  if (it == queues.end() || a.length_dw == 0) return EINVAL;
  // Stored for the engine as an address and a byte length, then the engines are woken.
  it->second->submits.emplace_back(a.packet_address, a.length_dw * 4u);
  queues_version.fetch_add(1, std::memory_order_release);
  engine_cv.notify_all();
  return 0;
}

int Simulator::Impl::do_set_wptr(quill_set_sdma_wptr_args &a) {
  int gi = gpu_index(a.gpu_id);
  if (gi < 0) return EINVAL;
  // Ring ids are unique per GPU among live queues, so at most one queue matches.
  for (auto &[id, q] : queues) {
    if (q->gpu == gi && q->engine_id == a.engine_id && q->ring_id == a.ring_id) {
      q->wptr_request.store(a.wptr);
      engine_cv.notify_all();
      return 0;
    }
  }
  return EINVAL;
}

int Simulator::Impl::do_create_event(quill_create_event_args &a) {
  if (a.reserved8) return EINVAL;
  // A nonzero handle must name a VRAM allocation and becomes the event page for all later events.
  if (a.event_page_handle) {
    auto it = allocs.find(a.event_page_handle);
    if (it == allocs.end() || it->second.kind != Alloc::kVram) return EINVAL;
    event_page_handle = a.event_page_handle;
  }
  uint32_t slots = 4096;
  // Ids are bounded by the page's 8-byte slots, capped at 1 << 20: a 4096-byte page gives ids 1 to
  // 511.
  if (event_page_handle) slots = static_cast<uint32_t>(std::min<uint64_t>(allocs[event_page_handle].size / 8, 1u << 20));
  uint32_t id = 0;
  for (uint32_t tries = 0; tries < slots; ++tries) {
    uint32_t cand = next_event;
    // Wraps back to 1, so id 0 is never issued and stands for none free.
    next_event = next_event + 1 >= slots ? 1 : next_event + 1;
    if (!events.count(cand)) {
      id = cand;
      break;
    }
  }
  if (!id) return ENOSPC;
  Event e;
  e.type = a.event_type;
  e.auto_reset = a.auto_reset != 0;
  events[id] = e;
  // A fresh event starts unsignalled, whatever an old event left in its slot.
  if (event_page_handle) {
    const Alloc &pg = allocs[event_page_handle];
    // The event's slot is byte 8 * id of the page, found by walking the extents; the slot is
    // zeroed there.
    uint64_t off = 8ull * id;
    uint64_t base = 0;
    for (const Extent &x : pg.extents) {
      if (off < base + x.size) {
        memset(x.host + (off - base), 0, 8);
        break;
      }
      base += x.size;
    }
  }
  a.event_id = id;
  a.event_word28 = id;
  return 0;
}

int Simulator::Impl::do_event(unsigned long code, quill_event_args &a) {
  auto it = events.find(a.event_id);
  if (it == events.end() || a.reserved) return EINVAL;
  if (code == QUILL_IOC_DESTROY_EVENT) {
    events.erase(it);
  } else if (code == QUILL_IOC_SET_EVENT) {
    it->second.signaled = true;
    event_cv.notify_all();
  } else {
    it->second.signaled = false;
  }
  return 0;
}

int Simulator::Impl::do_wait(std::unique_lock<std::mutex> &lk, quill_wait_events_args &a) {
  if (!a.events_ptr || a.num_events == 0) return EINVAL;
  auto *data = reinterpret_cast<quill_event_data *>(a.events_ptr);
  // All ids are validated before any waiting.
  std::vector<uint32_t> ids(a.num_events);
  for (uint32_t i = 0; i < a.num_events; ++i) {
    ids[i] = data[i].event_id;
    if (!events.count(ids[i])) return EINVAL;
  }
  auto done = [&] {
    size_t n = 0;
    for (uint32_t id : ids) {
      auto it = events.find(id);
      if (it == events.end()) return true;  // destroyed under us: give up waiting
      if (it->second.signaled) ++n;
    }
    return a.wait_for_all ? n == ids.size() : n > 0;
  };
  // The scale comes from the config and can be changed with set_timeout_scale. 100 ms at scale 0.5
  // waits 50000 µs.
  double us = static_cast<double>(a.timeout_ms) * 1000.0 * cfg.timeout_scale;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(std::llround(us)));
  // lk is dispatch's lock on mu. Waiting releases it, so other requests and the engines'
  // interrupts can run.
  bool ok = event_cv.wait_until(lk, deadline, [&] { return done() || stopping; });
  // A timeout or a shutdown is reported as wait_result 1 with a success status.
  if (!ok || stopping) {
    a.wait_result = 1;
    return 0;
  }
  for (uint32_t i = 0; i < ids.size(); ++i) {
    auto it = events.find(ids[i]);
    if (it == events.end()) return EINVAL;
    // payload[0] is 1 for each signalled event. Auto-reset events are cleared as they are
    // reported.
    data[i].payload[0] = it->second.signaled ? 1 : 0;
    if (it->second.signaled && it->second.auto_reset) it->second.signaled = false;
  }
  a.wait_result = 0;
  return 0;
}

void Simulator::Impl::interrupt(uint32_t context) {
  bool any = false;
  auto ev = events.find(context);
  if (ev != events.end()) {
    ev->second.signaled = true;
    any = true;
  }
  // The fence of a completion writes the event id into the event's slot.
  auto pg = allocs.find(event_page_handle);
  // Every live event's slot in the page is checked on each interrupt, whatever the context was.
  if (event_page_handle && pg != allocs.end()) {
    for (auto &[id, e] : events) {
      uint64_t off = 8ull * id, base = 0;
      for (const Extent &x : pg->second.extents) {
        // The 4-byte value must lie inside one extent; a slot that straddles two extents is
        // skipped.
        if (off + 4 <= base + x.size && off >= base) {
          uint32_t v = 0;
          memcpy(&v, x.host + (off - base), 4);
          if (v == id) {
            e.signaled = true;
            any = true;
            // The whole slot is cleared, so the same fence write does not signal twice.
            memset(x.host + (off - base), 0, 8);
          }
          break;
        }
        base += x.size;
      }
    }
  }
  if (any) event_cv.notify_all();
}

int Simulator::Impl::do_trigger(quill_trigger_int_args &a) {
  if (gpu_index(a.gpu_id) < 0 || a.mask != 0xFFFFFFFFu || a.one != 1) return EINVAL;
  interrupt(a.arg0);
  return 0;
}

// ============================================================================
// SDMA engine
// ============================================================================

Simulator::Impl::Exec Simulator::Impl::exec_packet(int gi, Queue &q, uint64_t va, uint64_t avail, uint64_t &used,
                                                    bool in_ib) {
  Gpu &g = *gpus[static_cast<size_t>(gi)];
  // The packet is read into this fixed buffer: 8 bytes first to learn the opcode, then the whole
  // packet.
  uint8_t hdr[28] = {};
  // Every refusal is logged with the GPU id and queue id before it is returned.
  auto refuse = [&](const std::string &why) {
    elog_add("gpu " + std::to_string(g.desc.gpu_id) + " queue " + std::to_string(q.id) + ": " + why);
    return Exec::kRefused;
  };
  // avail is what is left of the ring span or submit. A packet that does not fit in it is refused.
  if (avail < 8) return refuse("packet outside the ring");
  // Maps stay read-locked while the packet is read and executed; the lock is released before an
  // indirect buffer's packets run.
  std::shared_lock<std::shared_mutex> r(maps_mu);
  if (!gpu_read(gi, va, hdr, 8)) return refuse("packet address not mapped");
  uint8_t op = hdr[0];
  uint64_t len;
  switch (op) {
    case SDMA_OP_COPY: len = SDMA_COPY_PKT_BYTES; break;
    case SDMA_OP_INDIRECT: len = SDMA_INDIRECT_PKT_BYTES; break;
    case SDMA_OP_FENCE: len = SDMA_FENCE_PKT_BYTES; break;
    case SDMA_OP_TRAP: len = SDMA_TRAP_PKT_BYTES; break;
    case SDMA_OP_POLL: len = SDMA_POLL_PKT_BYTES; break;
    default: return refuse("unknown opcode " + std::to_string(op));
  }
  // The full packet must fit in avail too, now that its length is known.
  if (len > avail) return refuse("packet outside the ring");
  if (!gpu_read(gi, va, hdr, len)) return refuse("packet address not mapped");
  auto u32 = [&](size_t off) {
    uint32_t v;
    memcpy(&v, hdr + off, 4);
    return v;
  };
  auto u64 = [&](size_t off) {
    uint64_t v;
    memcpy(&v, hdr + off, 8);
    return v;
  };
  used = len;
  switch (op) {
    case SDMA_OP_COPY: {
      // The count field is bytes minus one, so 0 copies 1 byte. The source is at byte 12 and the
      // destination at byte 20.
      uint64_t n = static_cast<uint64_t>(u32(4)) + 1;
      uint64_t src = u64(12), dst = u64(20);
      if (!gpu_copy(gi, dst, src, n)) return refuse("copy address not mapped");
      // The corruption flips the first destination byte after an otherwise correct copy.
      if (g.corrupt) {
        uint64_t c = 0;
        if (char *p = translate(gi, dst, c)) p[0] = static_cast<char>(p[0] ^ 0xFF);
      }
      break;
    }
    case SDMA_OP_FENCE: {
      // Writes the 32-bit value at byte 12 to the GPU address at byte 4.
      uint32_t v = u32(12);
      if (!gpu_write(gi, u64(4), &v, 4)) return refuse("fence address not mapped");
      break;
    }
    case SDMA_OP_TRAP:
      // The low 28 bits become the trap context, raised as an interrupt by the caller after the
      // packet.
      q.traps.push_back(u32(4) & 0x0FFFFFFFu);
      break;
    case SDMA_OP_POLL: {
      uint32_t v = 0;
      if (!gpu_read(gi, u64(4), &v, 4)) return refuse("poll address not mapped");
      // The acquire fence after the read orders later packets' reads after the polled value.
      std::atomic_thread_fence(std::memory_order_acquire);
      // Blocks while (value & mask) differs from the reference; the mask is at byte 12 and the
      // reference at 16. Mask 0xFF with reference 1 waits until the low byte is 1.
      if ((v & u32(12)) != u32(16)) return Exec::kBlocked;
      break;
    }
    case SDMA_OP_INDIRECT: {
      // Only one level of nesting is allowed.
      if (in_ib) return refuse("indirect buffer inside an indirect buffer");
      // Bits 3 to 6 of header byte 2 must equal the low 4 bits of kVmid.
      if (((hdr[2] >> 3) & 0xF) != (kVmid & 0xF)) return refuse("indirect buffer of another vmid");
      uint64_t ib = u64(4);
      // The low 19 bits hold dwords minus one: a field of 0x3F gives 64 dwords, which is 256
      // bytes.
      uint64_t ib_len = ((static_cast<uint64_t>(u32(12)) & 0x7FFFF) + 1) * 4;
      // The maps lock is dropped because each nested packet takes its own.
      r.unlock();
      uint64_t pos = 0;
      while (pos < ib_len) {
        uint64_t u = 0;
        // A refusal inside the buffer refuses the whole indirect packet, and its remaining packets
        // are not run.
        Exec e = exec_packet(gi, q, ib + pos, ib_len - pos, u, true);
        if (e == Exec::kRefused) return e;
        if (e == Exec::kBlocked) {  // a poll inside an indirect buffer holds the engine
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          std::lock_guard<std::mutex> lk(mu);
          // A shutdown or a destroyed queue ends the spin as a refusal.
          if (stopping || q.destroyed) return Exec::kRefused;
          continue;
        }
        pos += u;
      }
      break;
    }
  }
  // Only packets that complete are counted; blocked and refused ones are not.
  g.executed.fetch_add(1, std::memory_order_relaxed);
  return Exec::kDone;
}

bool Simulator::Impl::run_queue(int gi, Queue &q) {
  // A target past the ring or behind rptr faults the queue for good; with a 4096-byte ring, a
  // target of 5000 does this. rptr only grows, with no wrap.
  if (q.target > q.ring_size || q.target < q.rptr) {
    elog_add("gpu " + std::to_string(gpus[static_cast<size_t>(gi)]->desc.gpu_id) + " queue " + std::to_string(q.id) +
             ": write pointer " + std::to_string(q.target) + " outside the ring");
    q.faulted = true;
    return false;
  }
  // Cleared first, so it is set again only if this run blocks.
  q.waiting_poll = false;
  while (q.rptr < q.target) {
    uint64_t used = 0;
    Exec e = exec_packet(gi, q, q.ring_va + q.rptr, q.target - q.rptr, used, false);
    // A refusal drops pending traps and faults the queue, and the engine then skips it.
    if (e == Exec::kRefused) {
      q.traps.clear();
      q.faulted = true;
      return false;
    }
    // A blocked poll stops here with rptr still at the poll; waiting_poll makes the engine retry
    // it on later passes.
    if (e == Exec::kBlocked) {
      q.waiting_poll = true;
      break;
    }
    // rptr advances only past completed packets.
    q.rptr += used;
    {
      // After each packet the new read pointer is written to the queue's read-pointer address, so
      // the program sees progress; the traps are raised afterwards.
      std::shared_lock<std::shared_mutex> r(maps_mu);
      gpu_write(gi, q.rptr_va, &q.rptr, 8);
    }
    raise_traps(q);
  }
  return true;
}

void Simulator::Impl::raise_traps(Queue &q) {
  if (q.traps.empty()) return;
  // Takes mu, so it must not be called with mu already held.
  std::lock_guard<std::mutex> lk(mu);
  for (uint32_t ctx : q.traps) interrupt(ctx);
  q.traps.clear();
}

void Simulator::Impl::engine_loop(int gi) {
  Gpu &g = *gpus[static_cast<size_t>(gi)];
  auto idle_since = std::chrono::steady_clock::now();
  // Sleep time when idle: it starts at 20 µs and doubles up to 1000 µs.
  std::chrono::microseconds nap(20);
  uint64_t seen_activity = activity.load();
  // ~0 makes the first pass always take a snapshot.
  uint64_t seen_version = ~0ull;
  // This GPU's queues as of the last snapshot. The shared_ptrs keep a destroyed queue alive until
  // the next snapshot drops it.
  std::vector<std::shared_ptr<Queue>> mine;
  for (;;) {
    uint64_t act = activity.load(std::memory_order_relaxed);
    // An event creation resets the idle timer and the sleep time, so the doorbell that usually
    // follows is seen quickly.
    if (act != seen_activity) {
      seen_activity = act;
      idle_since = std::chrono::steady_clock::now();
      nap = std::chrono::microseconds(20);
    }
    std::vector<std::pair<std::shared_ptr<Queue>, std::pair<uint64_t, uint32_t>>> jobs;
    if (stopping.load()) return;
    // busy is held while work is taken and executed; stall_engine waits on it.
    std::unique_lock<std::mutex> busy(g.busy);
    // While stalled, the engine gives up busy and sleeps up to 5 ms on engine_cv before checking
    // again.
    if (g.stalled.load()) {
      busy.unlock();
      std::unique_lock<std::mutex> lk(mu);
      engine_cv.wait_for(lk, std::chrono::milliseconds(5));
      continue;
    }
    // A new snapshot is taken only when the version has changed since the last one.
    uint64_t version = queues_version.load(std::memory_order_acquire);
    if (version != seen_version) {
      // Submits are moved to jobs and cleared under mu, so each one runs exactly once.
      std::unique_lock<std::mutex> lk(mu);
      seen_version = version;
      mine.clear();
      for (auto &[id, q] : queues) {
        if (q->gpu != gi) continue;
        mine.push_back(q);
        for (auto &s : q->submits) jobs.emplace_back(q, s);
        q->submits.clear();
      }
    }
    bool worked = false;
    for (auto &[q, job] : jobs) {
      uint64_t pos = 0;
      while (pos < job.second) {
        uint64_t used = 0;
        // Submitted packets run straight from their own address, not through the ring. A blocked
        // or refused packet ends that submit, and its remaining packets are dropped.
        Exec e = exec_packet(gi, *q, job.first + pos, job.second - pos, used, false);
        raise_traps(*q);
        if (e != Exec::kDone) break;
        pos += used;
      }
      worked = true;
    }
    for (auto &qp : mine) {
      Queue &q = *qp;
      // Faulted, destroyed and ccx queues (ring_size 0) are skipped.
      if (q.faulted || q.destroyed || q.ring_size == 0) continue;
      uint64_t db = q.doorbell->load(std::memory_order_acquire);
      uint64_t rq = q.wptr_request.load(std::memory_order_acquire);
      bool moved = false;
      // Both a doorbell write and SET_SDMA_WPTR set the target. If both changed, the request wins
      // because it is checked second.
      if (db != q.doorbell_seen) {
        q.doorbell_seen = db;
        q.target = db;
        moved = true;
      }
      if (rq != q.request_seen) {
        q.request_seen = rq;
        q.target = rq;
        moved = true;
      }
      // A queue waiting on a poll is retried on every pass, even without a new target.
      if (moved || q.waiting_poll) {
        uint64_t before = q.rptr;
        run_queue(gi, q);
        // Only progress or a new target counts as work; a poll that is still blocked lets the
        // engine back off.
        if (q.rptr != before || moved) worked = true;
      }
    }
    // busy is released before any idle wait, so a stall never waits on a sleeping engine.
    busy.unlock();
    if (worked) {
      idle_since = std::chrono::steady_clock::now();
      nap = std::chrono::microseconds(20);
      continue;
    }
    // Doorbells are plain stores: watch them closely for a while after work,
    // then back off to a light poll.
    if (!mine.empty() && std::chrono::steady_clock::now() - idle_since < std::chrono::microseconds(2000)) {
      // For 2 ms after the last work or event creation, the engine yields instead of sleeping,
      // because doorbell stores wake nobody.
      std::this_thread::yield();
      continue;
    }
    // After that it sleeps on engine_cv for nap, which doubles to 40, 80 and so on up to 1000 µs.
    // Requests that hand over work notify the engines to cut the sleep short.
    std::unique_lock<std::mutex> lk(mu);
    if (stopping.load()) return;
    engine_cv.wait_for(lk, nap);
    nap = std::min(nap * 2, std::chrono::microseconds(1000));
  }
}

// ============================================================================
// The seam binding
// ============================================================================

namespace {

// ctx is the Impl pointer bound into ops by the constructor.
Simulator::Impl *self(void *ctx) { return static_cast<Simulator::Impl *>(ctx); }

// A path in failing_opens fails with ENOENT. Otherwise the path is opened under the root and
// classed as driver, render or other.
int sim_open(void *ctx, const char *path, int flags) {
  auto *s = self(ctx);
  std::string p(path);
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (s->failing_opens.count(p)) {
      errno = ENOENT;
      return -1;
    }
  }
  // O_CLOEXEC is always added to the caller's flags.
  int fd = ::open(s->resolve(path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  FdKind kind = FdKind::kOther;
  int gpu = -1;
  if (p == kDriverPath) {
    kind = FdKind::kDriver;
  } else if (p.rfind("/dev/dri/renderD", 0) == 0) {
    // The minor is parsed after the 16-character "/dev/dri/renderD" prefix: "renderD128" gives
    // 128.
    uint32_t minor = static_cast<uint32_t>(strtoul(p.c_str() + 16, nullptr, 10));
    // The scan does not stop at a match, so if minors repeated the later GPU would win. An
    // unmatched minor leaves gpu at -1.
    for (size_t i = 0; i < s->gpus.size(); ++i)
      if (s->gpus[i]->desc.drm_minor == minor) gpu = static_cast<int>(i);
    kind = FdKind::kRender;
  }
  std::lock_guard<std::mutex> g(s->mu);
  // Recorded so that close, ioctl and mmap can tell seam descriptors apart from others.
  s->fds[fd] = {kind, gpu};
  return fd;
}

// Unknown descriptors are counted and refused with EBADF, never closed.
int sim_close(void *ctx, int fd) {
  auto *s = self(ctx);
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->fds.find(fd);
  if (it == s->fds.end()) {
    ++s->bad_close_count;  // never closes a descriptor the seam did not open
    errno = EBADF;
    return -1;
  }
  s->fds.erase(it);
  return ::close(fd);
}

// The kind is read under mu; the lock is dropped before dispatch, which takes mu itself.
int sim_ioctl(void *ctx, int fd, unsigned long request, void *arg) {
  auto *s = self(ctx);
  FdKind kind;
  {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->fds.find(fd);
    if (it == s->fds.end()) {
      errno = EBADF;
      return -1;
    }
    kind = it->second.first;
  }
  // Only the driver descriptor accepts requests.
  if (kind != FdKind::kDriver) {
    errno = ENOTTY;
    return -1;
  }
  return s->dispatch(request, arg);
}

void *sim_mmap(void *ctx, void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
  auto *s = self(ctx);
  // mu is held throughout, so allocations cannot change while a buffer is being mapped.
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->fds.find(fd);
  if (it == s->fds.end() || len == 0 || offset < 0) {
    errno = it == s->fds.end() ? EBADF : EINVAL;
    return MAP_FAILED;
  }
  void *p = MAP_FAILED;
  uint64_t off = static_cast<uint64_t>(offset);
  if (it->second.first == FdKind::kDriver) {
    // Doorbell pages.
    uint64_t total = static_cast<uint64_t>(s->dbpage) * s->gpus.size();
    // The offset must be a multiple of the doorbell page and the range must end within all GPUs'
    // pages. With 16384-byte pages and two GPUs, offset 16384 with length 16384 passes and length
    // 32768 does not.
    if (off % static_cast<uint64_t>(s->dbpage) || off + len > total) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    p = ::mmap(addr, len, prot, flags, s->db_fd, offset);
  } else if (it->second.first == FdKind::kRender) {
    int gi = it->second.second;
    const Alloc *al = nullptr;
    // Matches the offset against the tokens of VRAM allocations only.
    for (auto &[h, a] : s->allocs)
      if (a.kind == Alloc::kVram && a.token == off) al = &a;
    // The allocation must belong to this render node's GPU. The length may be at most its size
    // rounded up to whole pages, so 5000 bytes allows 8192.
    if (!al || al->gpu != gi || len > ((al->size + kPhysPage - 1) & ~(kPhysPage - 1))) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    Simulator::Impl::Gpu &gp = *s->gpus[static_cast<size_t>(gi)];
    // One extent is one contiguous file range, so a single mmap at its file offset covers it.
    if (al->extents.size() == 1) {
      off_t foff = static_cast<off_t>(al->extents[0].pa - pa_base(static_cast<size_t>(gi)));
      p = ::mmap(addr, len, prot, flags, gp.mem_fd, foff);
      if (p != MAP_FAILED) s->mappings[reinterpret_cast<uintptr_t>(p)] = len;
      return p;
    }
    // Reserve the range, then map every extent of the buffer's memory file in place.
    void *base = ::mmap(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The PROT_NONE reservation gives a contiguous range that the MAP_FIXED extent mappings then
    // fill in.
    if (base == MAP_FAILED) return MAP_FAILED;
    uint64_t done = 0;
    for (const Extent &e : al->extents) {
      if (done >= len) break;
      uint64_t n = std::min<uint64_t>(e.size, len - done);
      // Each piece is rounded up to whole pages so the next MAP_FIXED address stays page-aligned.
      n = (n + kPhysPage - 1) & ~(kPhysPage - 1);
      off_t foff = static_cast<off_t>(e.pa - pa_base(static_cast<size_t>(gi)));
      // Unmapping the reservation removes any extents already placed, so a failure leaves nothing
      // mapped.
      if (::mmap(static_cast<char *>(base) + done, n, prot, flags | MAP_FIXED, gp.mem_fd, foff) == MAP_FAILED) {
        ::munmap(base, len);
        return MAP_FAILED;
      }
      done += n;
    }
    p = base;
  } else {
    errno = ENODEV;
    return MAP_FAILED;
  }
  // Successful mappings are recorded for munmap's exact-match check and for shutdown.
  if (p != MAP_FAILED) s->mappings[reinterpret_cast<uintptr_t>(p)] = len;
  return p;
}

int sim_munmap(void *ctx, void *addr, size_t len) {
  auto *s = self(ctx);
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->mappings.find(reinterpret_cast<uintptr_t>(addr));
  // Only the exact address and length recorded by mmap are accepted; anything else is counted and
  // refused.
  if (it == s->mappings.end() || it->second != len) {
    ++s->bad_unmap_count;
    errno = EINVAL;
    return -1;
  }
  s->mappings.erase(it);
  return ::munmap(addr, len);
}

// Paths are redirected under the root, with no bookkeeping.
FILE *sim_fopen(void *ctx, const char *path, const char *mode) { return ::fopen(self(ctx)->resolve(path).c_str(), mode); }
DIR *sim_opendir(void *ctx, const char *path) { return ::opendir(self(ctx)->resolve(path).c_str()); }
// Reported straight from the topology.
long sim_page_size(void *ctx) { return self(ctx)->cfg.topo.page_size; }
int sim_is_root(void *ctx) { return self(ctx)->cfg.topo.root_user ? 1 : 0; }

}  // namespace

// ============================================================================
// Simulator
// ============================================================================

Simulator::Simulator(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {
  Impl &s = *impl_;
  Topology &t = s.cfg.topo;
  // At least one GPU is required even when the config came from code rather than a file.
  if (t.gpus.empty()) throw std::runtime_error("quillsim: a topology needs at least one GPU");
  // Page sizes must be positive multiples of 4096: 4096, 16384 and 65536 pass, and 6000 fails.
  if (t.page_size <= 0 || t.page_size % 4096) throw std::runtime_error("quillsim: page size must be a multiple of 4096");
  quill_vm_ranges zero{};
  // When no VM ranges were configured (the struct equals a zero-filled one), fixed default ranges
  // are filled in.
  if (!memcmp(&t.vm, &zero, sizeof zero)) {
    t.vm.wsm = {0x1000000000ull, 0x1fffffffffull};
    t.vm.ccxvm = {0x2000000000ull, 0x2fffffffffull};
    t.vm.hidden_private = {0x3000000000ull, 0x3fffffffffull};
    t.vm.private_ = {0x4000000000ull, 0x4fffffffffull};
    t.vm.xvm = {0x100000000000ull, 0x1fffffffffffull};
    t.vm.mcu = {0x5000000000ull, 0x5fffffffffull};
    t.vm.xpu = {0x6000000000ull, 0x6fffffffffull};
  }
  // A doorbell page is four system pages at 4096 bytes and two otherwise, so 65536-byte pages give
  // 131072 bytes.
  s.dbpage = t.page_size == 4096 ? 4 * t.page_size : 2 * t.page_size;
  // One 8-byte slot per doorbell: 16384 bytes give 2048 slots. This must be set before open_memory
  // sizes slot_used.
  s.db_slots = static_cast<uint32_t>(s.dbpage / 8);
  try {
    if (s.cfg.root_dir.empty()) {
      // Uses /dev/shm when it is writable, otherwise TMPDIR or /tmp.
      s.root = make_temp_dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : temp_base(), "quillsim-root-");
      s.own_root = true;
    } else {
      s.root = s.cfg.root_dir;
      fs::create_directories(s.root);
    }
    // The shared directory holds the memory and page-map files; giving the same shared_dir to
    // several simulators makes them share GPU memory.
    if (s.cfg.shared_dir.empty()) {
      std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : temp_base();
      s.shared = make_temp_dir(base, "quillsim-mem-");
      s.own_shared = true;
    } else {
      // A given directory is created if missing and never removed by shutdown.
      s.shared = s.cfg.shared_dir;
      fs::create_directories(s.shared);
    }
    s.generate_tree();
    s.open_memory();
  } catch (...) {
    // Releases whatever was built before the throw. Engines have not started yet, so there is
    // nothing to join.
    s.shutdown();
    throw;
  }
  // ops binds the sim_* functions with &s as their context, so each can recover this Impl.
  s.ops = qv_platform{&s, sim_open, sim_close, sim_ioctl, sim_mmap, sim_munmap, sim_fopen, sim_opendir, sim_page_size,
                      sim_is_root};
  // Engines start last, once memory, doorbells and ops all exist.
  s.start_engines();
}

// Shutdown stops the engines before any state they read is destroyed.
Simulator::~Simulator() { impl_->shutdown(); }

const qv_platform *Simulator::platform() const { return &impl_->ops; }
const std::string &Simulator::root() const { return impl_->root; }
const std::string &Simulator::shared_dir() const { return impl_->shared; }
const Config &Simulator::config() const { return impl_->cfg; }

void Simulator::fail_request(unsigned long code, unsigned nth, int err) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // nth 0 is ignored. fail_request(code, 2, EIO) fails the second matching request; code 0 matches
  // any.
  if (nth) impl_->nth_faults.push_back({code, nth, err});
}

void Simulator::burst(unsigned long code, int err, unsigned count) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // count 0 is ignored. Bursts are checked before nth faults in dispatch.
  if (count) impl_->bursts.push_back({code, err, count});
}

void Simulator::queue_timeouts(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Takes effect on the next CREATE_QUEUE or SUBMIT_PACKET.
  impl_->queue_timeouts = on;
}

void Simulator::memory_budget(uint32_t gpu, uint64_t bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  int gi = impl_->gpu_index(gpu);
  // An unknown GPU id is ignored. The budget applies from the next allocation, and 0 removes the
  // limit.
  if (gi >= 0) impl_->gpus[static_cast<size_t>(gi)]->budget = bytes;
}

void Simulator::stall_engine(uint32_t gpu, bool stalled) {
  int gi = impl_->gpu_index(gpu);  // the GPU list never changes after construction
  if (gi < 0) return;
  Impl::Gpu &g = *impl_->gpus[static_cast<size_t>(gi)];
  // The flag is set before busy is taken, so a pass that begins after this sees it.
  g.stalled = stalled;
  // Wait out the work the engine may have taken before it saw the flag.
  if (stalled) std::lock_guard<std::mutex> wait_out(g.busy);
  // Wakes the engines so that unstalling is noticed without waiting out their timeouts.
  impl_->engine_cv.notify_all();
}

void Simulator::corrupt_copies(uint32_t gpu, bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  int gi = impl_->gpu_index(gpu);
  // Applies to copies executed after this call; unknown GPU ids are ignored.
  if (gi >= 0) impl_->gpus[static_cast<size_t>(gi)]->corrupt = on;
}

void Simulator::fail_open(const std::string &path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Exact path strings as the caller will pass them to open.
  impl_->failing_opens.insert(path);
}

void Simulator::set_timeout_scale(double scale) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Applies to waits that start after this call.
  impl_->cfg.timeout_scale = scale;
}

std::vector<Request> Simulator::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Returns a copy, so the caller's list does not change as new requests are logged.
  return impl_->log;
}

std::vector<Request> Simulator::requests(unsigned long code) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<Request> out;
  // Filters the copy by exact request code.
  for (auto &r : impl_->log)
    if (r.code == code) out.push_back(r);
  return out;
}

void Simulator::clear_requests() {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Clears only the log, not the fault settings.
  impl_->log.clear();
}

size_t Simulator::live_mappings() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Counts mappings made through the seam and not yet unmapped through it.
  return impl_->mappings.size();
}

size_t Simulator::live_descriptors() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->fds.size();
}

unsigned Simulator::bad_closes() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->bad_close_count;
}

unsigned Simulator::bad_unmaps() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->bad_unmap_count;
}

size_t Simulator::live_allocations() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->allocs.size();
}

size_t Simulator::live_queues() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->queues.size();
}

size_t Simulator::live_events() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->events.size();
}

uint64_t Simulator::packets_executed(uint32_t gpu) const {
  int gi = impl_->gpu_index(gpu);
  // Read without mu; executed is atomic, and the GPU list never changes after construction.
  return gi < 0 ? 0 : impl_->gpus[static_cast<size_t>(gi)]->executed.load();
}

std::vector<std::string> Simulator::engine_log() const {
  // Uses elog_mu, the lock the engines take when they add lines.
  std::lock_guard<std::mutex> g(impl_->elog_mu);
  return impl_->elog;
}

bool Simulator::read_physical(uint64_t pa, void *out, size_t n) const {
  // Only this process's GPUs are reachable. A physical address below 1 << 40 or past the last GPU
  // gives false.
  uint64_t idx = pa >> kPaShift;
  if (idx == 0 || idx > impl_->gpus.size()) return false;
  const auto &g = *impl_->gpus[idx - 1];
  uint64_t off = pa - pa_base(idx - 1);
  // Unlike resolve_pa, the offset need not be page-aligned; only the end is checked against the
  // GPU's memory.
  if (off + n > g.npages * kPhysPage) return false;
  memcpy(out, g.mem + off, n);
  return true;
}

}  // namespace quillsim
