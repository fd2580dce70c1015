// quillsim memory and maps: the GPUs' memory files and page maps, what this
// process holds of them, and GPU address translation.
#include "internal.h"

namespace quillsim {

// ============================================================================
// Physical memory
// ============================================================================

namespace {

// Free runs of the page map for `need` pages: one run when a single one is long
// enough (first fit), else the largest runs, at most kMaxExtents of them.
// Empty when the free pages do not suffice.
std::vector<std::pair<uint64_t, uint64_t>> find_runs(const uint8_t* pages, uint64_t npages, uint64_t need) {
  uint64_t run_start = 0, run_len = 0;
  std::vector<std::pair<uint64_t, uint64_t>> free_runs;  // (first page, pages)
  for (uint64_t p = 0; p <= npages; ++p) {
    if (p < npages && pages[p] == 0) {
      if (run_len == 0) run_start = p;
      if (++run_len == need) return {{run_start, need}};
    } else if (run_len) {
      free_runs.emplace_back(run_start, run_len);
      run_len = 0;
    }
  }
  std::sort(free_runs.begin(), free_runs.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t left = need;
  for (auto& fr : free_runs) {
    if (left == 0 || runs.size() == kMaxExtents) break;
    uint64_t take = std::min(left, fr.second);
    runs.emplace_back(fr.first, take);
    left -= take;
  }
  if (left) return {};
  std::sort(runs.begin(), runs.end());
  return runs;
}

}  // namespace

void Memory::open(const Topology& topo) {
  const uint32_t host = host_ = topo.host;
  std::ostringstream table;
  for (size_t i = 0; i < topo.gpus.size(); ++i) {
    auto g = std::make_unique<Gpu>();
    const GpuDesc& desc = topo.gpus[i];
    g->gpu_id = desc.gpu_id;
    g->pa = pa_base(host, i);
    g->remote_base = desc.remote_base ? desc.remote_base : g->pa;
    uint64_t bytes = (desc.vram_bytes + kPhysPage - 1) & ~(kPhysPage - 1);
    g->npages = bytes / kPhysPage;
    std::string base = hosts_.file(host, "-gpu" + std::to_string(i));
    g->mem_fd = ::open((base + ".mem").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    g->map_fd = ::open((base + ".pages").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Gpu& gp = *g;
    gpus_.push_back(std::move(g));  // closed by close() whatever happens next
    if (gp.mem_fd < 0 || gp.map_fd < 0)
      throw std::runtime_error("quillsim: cannot open memory files in " + hosts_.shared());
    // Creation and size are agreed under the page-map lock, so two processes can start together.
    flock(gp.map_fd, LOCK_EX);
    struct stat st {};
    fstat(gp.mem_fd, &st);
    int rc = 0;
    if (static_cast<uint64_t>(st.st_size) < bytes) rc |= ftruncate(gp.mem_fd, static_cast<off_t>(bytes));
    fstat(gp.map_fd, &st);
    if (static_cast<uint64_t>(st.st_size) < gp.npages) rc |= ftruncate(gp.map_fd, static_cast<off_t>(gp.npages));
    flock(gp.map_fd, LOCK_UN);
    if (rc) throw std::runtime_error("quillsim: cannot size memory files");
    void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, gp.mem_fd, 0);
    void* p = ::mmap(nullptr, gp.npages, PROT_READ | PROT_WRITE, MAP_SHARED, gp.map_fd, 0);
    if (m != MAP_FAILED) gp.mem = static_cast<char*>(m);
    if (p != MAP_FAILED) gp.pages = static_cast<uint8_t*>(p);
    if (m == MAP_FAILED || p == MAP_FAILED) throw std::runtime_error("quillsim: cannot map GPU memory");
    table << "gpu " << i << " " << gp.gpu_id << " " << bytes << " " << gp.remote_base << "\n";
  }
  // The table other hosts read; written whole under a temporary name first.
  std::string tmp =
      hosts_.file(host, ".gpus." + std::to_string(getpid()) + "." + std::to_string(reinterpret_cast<uintptr_t>(this)));
  write_file(tmp, table.str());
  fs::rename(tmp, hosts_.file(host, ".gpus"));
}

void Memory::close() {
  for (auto& g : gpus_) {
    if (g->mem) ::munmap(g->mem, g->npages * kPhysPage);
    if (g->pages) ::munmap(g->pages, g->npages);
    if (g->mem_fd >= 0) ::close(g->mem_fd);
    if (g->map_fd >= 0) ::close(g->map_fd);
  }
  gpus_.clear();
}

void Memory::set_budget(int g, uint64_t bytes) {
  std::lock_guard<std::mutex> lk(pages_mu_);
  gpus_[static_cast<size_t>(g)]->budget = bytes;
}

void Memory::fail_populate(unsigned nth) {
  std::lock_guard<std::mutex> lk(pages_mu_);
  populate_fail_in_ = nth;
}

void Memory::release_pages(const bool* is_dead) {
  for (auto& g : gpus_) {
    flock(g->map_fd, LOCK_EX);
    for (uint64_t p = 0; p < g->npages; ++p)
      if (is_dead[g->pages[p]]) g->pages[p] = 0;
    flock(g->map_fd, LOCK_UN);
  }
}

void Memory::release_pages_of(uint8_t slot) {
  bool is_dead[256] = {};
  is_dead[slot] = true;
  release_pages(is_dead);
}

void Memory::reclaim_dead_owners() {
  hosts_.with_dead_owners([this](const bool* is_dead) { release_pages(is_dead); });
}

// Backs fresh pages of the memory file now, so that a full /dev/shm fails the
// allocation instead of the first copy (SIGBUS).
bool Memory::populate(Gpu& g, uint64_t first, uint64_t n) {
  if (populate_fail_in_ && --populate_fail_in_ == 0) return false;
  off_t off = static_cast<off_t>(first * kPhysPage), len = static_cast<off_t>(n * kPhysPage);
  if (fallocate(g.mem_fd, FALLOC_FL_KEEP_SIZE, off, len) != 0) {
    if (errno != EOPNOTSUPP) return false;
#ifdef MADV_POPULATE_WRITE
    if (madvise(g.mem + off, static_cast<size_t>(len), MADV_POPULATE_WRITE) != 0 && errno != EINVAL) return false;
#endif
  }
#ifdef MADV_POPULATE_WRITE
  // Fault the engine's view of fresh memory in now rather than page by page inside a timed copy.
  madvise(g.mem + off, static_cast<size_t>(len), MADV_POPULATE_WRITE);
#endif
  return true;
}

int Memory::alloc(int gi, uint64_t bytes, std::vector<Extent>& out) {
  std::lock_guard<std::mutex> lk(pages_mu_);
  Gpu& g = *gpus_[static_cast<size_t>(gi)];
  uint64_t need = (bytes + kPhysPage - 1) / kPhysPage;
  if (need == 0) need = 1;
  if (g.budget && g.held + need * kPhysPage > g.budget) return ENOMEM;
  // What may run out of memory comes before any page is taken, and the page
  // map's lock goes with this frame whatever happens.
  out.reserve(out.size() + kMaxExtents);
  struct MapLock {
    int fd;
    bool held = false;
    void lock() {
      flock(fd, LOCK_EX);
      held = true;
    }
    void unlock() {
      flock(fd, LOCK_UN);
      held = false;
    }
    ~MapLock() {
      if (held) unlock();
    }
  } map{g.map_fd};
  map.lock();
  auto runs = find_runs(g.pages, g.npages, need);
  if (runs.empty()) {
    // Pages of processes that have ended may be in the way: take them back once.
    map.unlock();
    reclaim_dead_owners();
    map.lock();
    runs = find_runs(g.pages, g.npages, need);
  }
  if (runs.empty()) return ENOMEM;
  for (auto& [first, n] : runs) memset(g.pages + first, hosts_.slot(), n);
  for (auto& [first, n] : runs) {
    if (!populate(g, first, n)) {
      for (auto& [f, k] : runs) memset(g.pages + f, 0, k);  // every page goes back
      map.unlock();
      log_.engine_add("gpu %u: no memory to back %llu bytes", g.gpu_id,
                      static_cast<unsigned long long>(need * kPhysPage));
      return ENOMEM;
    }
  }
  for (auto& [first, n] : runs)
    out.push_back(Extent{g.pa + first * kPhysPage, n * kPhysPage, g.mem + first * kPhysPage});
  map.unlock();
  g.held += need * kPhysPage;
  return 0;
}

void Memory::free(int gi, const std::vector<Extent>& ext) {
  std::lock_guard<std::mutex> lk(pages_mu_);
  Gpu& g = *gpus_[static_cast<size_t>(gi)];
  flock(g.map_fd, LOCK_EX);
  for (const Extent& e : ext) {
    uint64_t first = (e.pa - g.pa) / kPhysPage;
    memset(g.pages + first, 0, e.size / kPhysPage);
    g.held -= e.size;
  }
  flock(g.map_fd, LOCK_UN);
}

bool Memory::resolve_pa(uint64_t pa, uint64_t size, Extent& out, uint64_t* remote_base) const {
  if (pa >> (kHostShift + 8)) return false;  // host memory, or bits no address has
  uint32_t host = static_cast<uint32_t>(pa >> kHostShift);
  uint64_t idx = (pa >> kPaShift) & 0xFF;
  uint64_t off = pa & (kMaxGpuBytes - 1);
  if (idx == 0 || off % kPhysPage || size == 0 || off + size < off) return false;
  if (host == host_) {
    if (idx > gpus_.size()) return false;
    const Gpu& g = *gpus_[idx - 1];
    if (off + size > g.npages * kPhysPage) return false;
    out = Extent{pa, size, g.mem + off};
    if (remote_base) *remote_base = g.remote_base;
    return true;
  }
  return hosts_.resolve(host, idx, off, size, out, remote_base);
}

// ============================================================================
// GPU address translation (the address-map lock held)
// ============================================================================

void Memory::clear_maps() {
  auto w = write_maps();
  for (auto& g : gpus_) g->vm.clear();
}

char* Memory::translate(int gi, uint64_t va, uint64_t& contig) const {
  const auto& vm = gpus_[static_cast<size_t>(gi)]->vm;
  auto it = vm.upper_bound(va);
  if (it == vm.begin()) return nullptr;
  --it;
  const Mapping& m = it->second;
  if (va >= m.va + m.size) return nullptr;
  uint64_t off = va - m.va;
  for (const Extent& e : m.extents) {
    if (off < e.size) {
      contig = std::min(e.size - off, m.va + m.size - va);
      return e.host + off;
    }
    off -= e.size;
  }
  return nullptr;
}

bool Memory::gpu_read(int gi, uint64_t va, void* out, size_t n) const {
  char* o = static_cast<char*>(out);
  while (n) {
    uint64_t c = 0;
    char* p = translate(gi, va, c);
    if (!p) return false;
    size_t k = static_cast<size_t>(std::min<uint64_t>(c, n));
    memcpy(o, p, k);
    o += k;
    va += k;
    n -= k;
  }
  return true;
}

bool Memory::gpu_write(int gi, uint64_t va, const void* in, size_t n) const {
  const char* s = static_cast<const char*>(in);
  while (n) {
    uint64_t c = 0;
    char* p = translate(gi, va, c);
    if (!p) return false;
    size_t k = static_cast<size_t>(std::min<uint64_t>(c, n));
    memcpy(p, s, k);
    s += k;
    va += k;
    n -= k;
  }
  return true;
}

bool Memory::gpu_copy(int gi, uint64_t dst, uint64_t src, uint64_t n) const {
  while (n) {
    uint64_t cs = 0, cd = 0;
    char* ps = translate(gi, src, cs);
    char* pd = translate(gi, dst, cd);
    if (!ps || !pd) return false;
    uint64_t k = std::min({cs, cd, n});
    memmove(pd, ps, static_cast<size_t>(k));
    src += k;
    dst += k;
    n -= k;
  }
  return true;
}

}  // namespace quillsim
