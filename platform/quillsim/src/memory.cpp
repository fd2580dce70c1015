// quillsim physical memory of the GPUs and GPU address translation.
#include "internal.h"

namespace quillsim {

// ============================================================================
// Physical memory
// ============================================================================

bool Simulator::Impl::phys_alloc(int gi, uint64_t bytes, std::vector<Extent>& out) {
  Gpu& g = *gpus[static_cast<size_t>(gi)];
  uint64_t need = (bytes + kPhysPage - 1) / kPhysPage;
  if (need == 0) need = 1;
  if (g.budget && g.held + need * kPhysPage > g.budget) return false;
  flock(g.map_fd, LOCK_EX);
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // (first page, pages)
  // First fit for the whole buffer; otherwise gather free runs, largest pieces first.
  uint64_t run_start = 0, run_len = 0;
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
  if (runs.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>> free_runs;
    run_len = 0;
    for (uint64_t p = 0; p <= g.npages; ++p) {
      if (p < g.npages && g.pages[p] == 0) {
        if (run_len == 0) run_start = p;
        ++run_len;
      } else if (run_len) {
        free_runs.emplace_back(run_start, run_len);
        run_len = 0;
      }
    }
    std::sort(free_runs.begin(), free_runs.end(), [](auto& a, auto& b) { return a.second > b.second; });
    uint64_t left = need;
    for (auto& fr : free_runs) {
      if (left == 0 || runs.size() == kMaxExtents) break;
      uint64_t take = std::min(left, fr.second);
      runs.emplace_back(fr.first, take);
      left -= take;
    }
    if (left) {
      flock(g.map_fd, LOCK_UN);
      return false;
    }
    std::sort(runs.begin(), runs.end());
  }
  for (auto& [first, n] : runs) {
    memset(g.pages + first, 1, n);
#ifdef MADV_POPULATE_WRITE
    // Fault the engine's view of fresh memory in now rather than page by page inside a timed copy.
    madvise(g.mem + first * kPhysPage, n * kPhysPage, MADV_POPULATE_WRITE);
#endif
    out.push_back(
        Extent{pa_base(static_cast<size_t>(gi)) + first * kPhysPage, n * kPhysPage, g.mem + first * kPhysPage});
  }
  flock(g.map_fd, LOCK_UN);
  g.held += need * kPhysPage;
  return true;
}

void Simulator::Impl::phys_free(int gi, const std::vector<Extent>& ext) {
  Gpu& g = *gpus[static_cast<size_t>(gi)];
  flock(g.map_fd, LOCK_EX);
  for (const Extent& e : ext) {
    uint64_t first = (e.pa - pa_base(static_cast<size_t>(gi))) / kPhysPage;
    memset(g.pages + first, 0, e.size / kPhysPage);
    g.held -= e.size;
  }
  flock(g.map_fd, LOCK_UN);
}

bool Simulator::Impl::resolve_pa(uint64_t pa, uint64_t size, Extent& out) const {
  uint64_t idx = pa >> kPaShift;
  if (idx == 0 || idx > gpus.size()) return false;
  const Gpu& g = *gpus[idx - 1];
  uint64_t off = pa - pa_base(idx - 1);
  if (off % kPhysPage || size == 0 || off + size > g.npages * kPhysPage || off + size < off) return false;
  out = Extent{pa, size, g.mem + off};
  return true;
}

// ============================================================================
// GPU address translation (maps_mu held)
// ============================================================================

char* Simulator::Impl::translate(int gi, uint64_t va, uint64_t& contig) const {
  const auto& vm = gpus[static_cast<size_t>(gi)]->vm;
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

bool Simulator::Impl::gpu_read(int gi, uint64_t va, void* out, size_t n) const {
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

bool Simulator::Impl::gpu_write(int gi, uint64_t va, const void* in, size_t n) const {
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

bool Simulator::Impl::gpu_copy(int gi, uint64_t dst, uint64_t src, uint64_t n) const {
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
