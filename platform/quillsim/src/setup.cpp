// quillsim set-up and tear-down: the sysfs tree, the memory files, the engine threads.
#include "internal.h"

namespace quillsim {

void Simulator::Impl::generate_tree() {
  const Topology& t = cfg.topo;
  fs::path r(root);
  write_file(r / "dev/quill", "");
  fs::path sys = r / "sys/devices/virtual/quill/quill/layout";
  std::ostringstream props;
  props << "num_cpu_nodes " << t.num_cpu_nodes << "\n"
        << "num_total_nodes " << t.num_cpu_nodes + t.gpus.size() << "\n"
        << "support_rc_snoop " << t.support_rc_snoop << "\n"
        << "platform_env " << t.platform_env << "\n";
  write_file(sys / "properties", props.str());
  for (uint32_t n = 0; n < t.num_cpu_nodes; ++n) {
    fs::path nd = sys / "nodes" / std::to_string(n);
    write_file(nd / "gpu_id", "0\n");
    write_file(nd / "properties", "cpu_cores_count 4\n");
  }
  for (size_t i = 0; i < t.gpus.size(); ++i) {
    const GpuDesc& g = t.gpus[i];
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
    for (size_t k = 0; k < g.direct_links.size(); ++k)
      write_file(nd / "direct_links" / std::to_string(k) / "properties",
                 "type 11\nfrom " + std::to_string(node) + "\nto " + std::to_string(g.direct_links[k]) + "\n");
    for (size_t k = 0; k < g.indirect_links.size(); ++k)
      write_file(nd / "indirect_links" / std::to_string(k) / "properties",
                 "type 2\nfrom " + std::to_string(node) + "\nto " + std::to_string(g.indirect_links[k]) + "\n");
    write_file(r / "dev/dri" / ("renderD" + std::to_string(g.drm_minor)), "");
    fs::path pci = r / "sys/bus/pci/devices" / g.location;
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
    uint64_t bytes = (g->desc.vram_bytes + kPhysPage - 1) & ~(kPhysPage - 1);
    g->npages = bytes / kPhysPage;
    std::string base = shared + "/gpu" + std::to_string(g->desc.gpu_id);
    g->mem_fd = ::open((base + ".mem").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    g->map_fd = ::open((base + ".pages").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g->mem_fd < 0 || g->map_fd < 0) throw std::runtime_error("quillsim: cannot open memory files in " + shared);
    // Creation and size are agreed under the page-map lock, so two processes can start together.
    flock(g->map_fd, LOCK_EX);
    struct stat st {};
    fstat(g->mem_fd, &st);
    int rc = 0;
    if (static_cast<uint64_t>(st.st_size) < bytes) rc |= ftruncate(g->mem_fd, static_cast<off_t>(bytes));
    fstat(g->map_fd, &st);
    if (static_cast<uint64_t>(st.st_size) < g->npages) rc |= ftruncate(g->map_fd, static_cast<off_t>(g->npages));
    flock(g->map_fd, LOCK_UN);
    if (rc) throw std::runtime_error("quillsim: cannot size memory files");
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, g->mem_fd, 0);
    void* p = ::mmap(nullptr, g->npages, PROT_READ | PROT_WRITE, MAP_SHARED, g->map_fd, 0);
    if (m == MAP_FAILED || p == MAP_FAILED) throw std::runtime_error("quillsim: cannot map GPU memory");
    g->mem = static_cast<char*>(m);
    g->pages = static_cast<uint8_t*>(p);
    g->slot_used.assign(db_slots, false);
    gpus.push_back(std::move(g));
  }
  db_fd = memfd_create("quill-doorbells", MFD_CLOEXEC);
  size_t db_bytes = static_cast<size_t>(dbpage) * gpus.size();
  if (db_fd < 0 || ftruncate(db_fd, static_cast<off_t>(db_bytes)) != 0)
    throw std::runtime_error("quillsim: cannot create doorbell memory");
  void* d = ::mmap(nullptr, db_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, db_fd, 0);
  if (d == MAP_FAILED) throw std::runtime_error("quillsim: cannot map doorbell memory");
  db_base = static_cast<char*>(d);
}

void Simulator::Impl::start_engines() {
  for (size_t i = 0; i < gpus.size(); ++i)
    gpus[i]->engine = std::thread([this, i] { engine_loop(static_cast<int>(i)); });
}

void Simulator::Impl::shutdown() {
  {
    std::lock_guard<std::mutex> g(mu);
    stopping = true;
  }
  engine_cv.notify_all();
  event_cv.notify_all();
  for (auto& g : gpus)
    if (g->engine.joinable()) g->engine.join();
  {
    std::unique_lock<std::shared_mutex> w(maps_mu);
    for (auto& g : gpus) g->vm.clear();
  }
  queues.clear();
  allocs.clear();  // gives back this process's physical pages
  for (auto& g : gpus) {
    if (g->mem) ::munmap(g->mem, g->npages * kPhysPage);
    if (g->pages) ::munmap(g->pages, g->npages);
    if (g->mem_fd >= 0) ::close(g->mem_fd);
    if (g->map_fd >= 0) ::close(g->map_fd);
  }
  if (db_base) ::munmap(db_base, static_cast<size_t>(dbpage) * gpus.size());
  if (db_fd >= 0) ::close(db_fd);
  for (auto& [fd, kind] : fds) ::close(fd);
  for (auto& [addr, len] : mappings) ::munmap(reinterpret_cast<void*>(addr), len);
  std::error_code ec;
  if (own_root) fs::remove_all(root, ec);
  if (own_shared) fs::remove_all(shared, ec);
}

Simulator::Simulator(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {
  Impl& s = *impl_;
  Topology& t = s.cfg.topo;
  if (t.gpus.empty()) throw std::runtime_error("quillsim: a topology needs at least one GPU");
  if (t.page_size <= 0 || t.page_size % 4096)
    throw std::runtime_error("quillsim: page size must be a multiple of 4096");
  quill_vm_ranges zero{};
  if (!memcmp(&t.vm, &zero, sizeof zero)) {
    t.vm.wsm = {0x1000000000ull, 0x1fffffffffull};
    t.vm.ccxvm = {0x2000000000ull, 0x2fffffffffull};
    t.vm.hidden_private = {0x3000000000ull, 0x3fffffffffull};
    t.vm.private_ = {0x4000000000ull, 0x4fffffffffull};
    t.vm.xvm = {0x100000000000ull, 0x1fffffffffffull};
    t.vm.mcu = {0x5000000000ull, 0x5fffffffffull};
    t.vm.xpu = {0x6000000000ull, 0x6fffffffffull};
  }
  s.dbpage = t.page_size == 4096 ? 4 * t.page_size : 2 * t.page_size;
  s.db_slots = static_cast<uint32_t>(s.dbpage / 8);
  try {
    if (s.cfg.root_dir.empty()) {
      s.root = make_temp_dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : temp_base(), "quillsim-root-");
      s.own_root = true;
    } else {
      s.root = s.cfg.root_dir;
      fs::create_directories(s.root);
    }
    if (s.cfg.shared_dir.empty()) {
      std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : temp_base();
      s.shared = make_temp_dir(base, "quillsim-mem-");
      s.own_shared = true;
    } else {
      s.shared = s.cfg.shared_dir;
      fs::create_directories(s.shared);
    }
    s.generate_tree();
    s.open_memory();
  } catch (...) {
    s.shutdown();
    throw;
  }
  s.start_engines();
}

Simulator::~Simulator() { impl_->shutdown(); }

const std::string& Simulator::root() const { return impl_->root; }
const std::string& Simulator::shared_dir() const { return impl_->shared; }
const Config& Simulator::config() const { return impl_->cfg; }

}  // namespace quillsim
