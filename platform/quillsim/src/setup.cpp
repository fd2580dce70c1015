// quillsim set-up and tear-down: the parts composed (hosts, memory, queues and
// engines, log), the sysfs tree, the engine threads.
#include "internal.h"

namespace quillsim {

// Builds the fake device and sysfs tree under hosts.root() from the topology. CPU nodes take
// numbers 0 to num_cpu_nodes-1 and the GPUs follow in list order. Each GPU gets a node directory,
// a render node file and a PCI memory directory named by its location. The debug vm file is
// written last.
void Simulator::Impl::generate_tree() {
  const Topology& t = cfg.topo;
  fs::path r(hosts.root());
  write_file(r / "dev/quill", "");
  fs::path sys = r / "sys/devices/virtual/quill/quill/layout";
  std::ostringstream props;
  // num_total_nodes counts the CPU nodes plus one per GPU: 2 CPU nodes and 3 GPUs give 5.
  props << "num_cpu_nodes " << t.num_cpu_nodes << "\n"
        << "num_total_nodes " << t.num_cpu_nodes + t.gpus.size() << "\n"
        << "support_rc_snoop " << t.support_rc_snoop << "\n"
        << "platform_env " << t.platform_env << "\n";
  write_file(sys / "properties", props.str());
  // CPU nodes have no GPU, so each gets gpu_id 0 and a fixed count of 4 cores.
  for (uint32_t n = 0; n < t.num_cpu_nodes; ++n) {
    fs::path nd = sys / "nodes" / std::to_string(n);
    write_file(nd / "gpu_id", "0\n");
    write_file(nd / "properties", "cpu_cores_count 4\n");
  }
  for (size_t i = 0; i < t.gpus.size(); ++i) {
    const GpuDesc& g = t.gpus[i];
    // GPU i takes node num_cpu_nodes + i: with 1 CPU node, the second GPU (i = 1) is node 2, and
    // its link files name 2 as "from".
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
    // The link directories are created even when a GPU has no links, so a reader finds them empty
    // rather than missing.
    fs::create_directories(nd / "direct_links");
    fs::create_directories(nd / "indirect_links");
    for (size_t k = 0; k < g.direct_links.size(); ++k)
      write_file(nd / "direct_links" / std::to_string(k) / "properties",
                 "type 11\nfrom " + std::to_string(node) + "\nto " + std::to_string(g.direct_links[k]) + "\n");
    for (size_t k = 0; k < g.indirect_links.size(); ++k)
      write_file(nd / "indirect_links" / std::to_string(k) / "properties",
                 "type 2\nfrom " + std::to_string(node) + "\nto " + std::to_string(g.indirect_links[k]) + "\n");
    // The render node is named by the GPU's minor: minor 128 gives dev/dri/renderD128.
    write_file(r / "dev/dri" / ("renderD" + std::to_string(g.drm_minor)), "");
    fs::path pci = r / "sys/bus/pci/devices" / g.location;
    // A zero visible or XTT size falls back to the full VRAM size. All three sizes are written in
    // KiB: 8 MiB of VRAM is written as 8192.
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

// Runs on destruction and also when construction fails partway, so it can run before some of these
// parts were ever opened.
void Simulator::Impl::shutdown() {
  // The engines stop first, so no engine thread is still running while mappings, queues and memory
  // are torn down below.
  queues.stop();
  memory.clear_maps();
  queues.close();
  // Allocations are dropped before memory.close() so their pages go back while the memory is still
  // open.
  allocs.clear();  // gives back this process's physical pages
  memory.close();
  // Descriptors and mappings the simulated process still holds are closed and unmapped here;
  // live_descriptors() and live_mappings() count these same containers.
  for (auto& [fd, kind] : fds) ::close(fd);
  for (auto& [addr, len] : mappings) ::munmap(reinterpret_cast<void*>(addr), len);
  hosts.close();
  hosts.remove_dirs();
}

// The construction order matters. The tree needs the directories from make_dirs. The slot must be
// claimed before its stale pages are released. The GPU faults need the memory and queues already
// open. The engines start only after all faults are in place.
Simulator::Simulator(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {
  Impl& s = *impl_;
  Topology& t = s.cfg.topo;
  // A bad configuration throws here before any directory, memory or thread exists, whether it came
  // from a file or was built in code.
  s.validate();
  quill_vm_ranges zero{};
  // A vm block left entirely zero gets the default ranges below. If any field is set, the whole
  // block is kept as given.
  if (!memcmp(&t.vm, &zero, sizeof zero)) {
    t.vm.wsm = {0x1000000000ull, 0x1fffffffffull};
    t.vm.ccxvm = {0x2000000000ull, 0x2fffffffffull};
    t.vm.hidden_private = {0x3000000000ull, 0x3fffffffffull};
    t.vm.private_ = {0x4000000000ull, 0x4fffffffffull};
    t.vm.xvm = {0x100000000000ull, 0x1fffffffffffull};
    t.vm.mcu = {0x5000000000ull, 0x5fffffffffull};
    t.vm.xpu = {0x6000000000ull, 0x6fffffffffull};
  }
  try {
    s.queues.open(t);
    s.hosts.make_dirs(s.cfg);
    s.generate_tree();
    s.memory.open(t);
    s.hosts.claim_slot(t.host);
    // Pages still marked with this slot belong to an earlier owner that has ended.
    s.memory.release_pages_of(s.hosts.slot());
    s.memory.reclaim_dead_owners();
    // Faults the configuration asks for from the start.
    for (auto& [gpu_id, bytes] : s.cfg.budgets) memory_budget(gpu_id, bytes);
    for (const RequestFault& f : s.cfg.request_faults) fail_request(f.code, f.nth, f.err);
    for (uint32_t gpu_id : s.cfg.corrupt_gpus) corrupt_copies(gpu_id, true);
    for (uint32_t gpu_id : s.cfg.stalled_gpus) stall_engine(gpu_id, true);
    s.queue_timeouts = s.cfg.queue_timeouts;
    // An engine that cannot start: the ones already running are stopped and
    // joined by the shutdown, and the caller gets the thread's error.
    s.queues.start();
  } catch (...) {
    s.shutdown();
    throw;
  }
}

Simulator::~Simulator() { impl_->shutdown(); }

// These return references into the Impl, valid only while the Simulator lives.
const std::string& Simulator::root() const { return impl_->hosts.root(); }
const std::string& Simulator::shared_dir() const { return impl_->hosts.shared(); }
const Config& Simulator::config() const { return impl_->cfg; }

}  // namespace quillsim
