// quillsim public interface: fault injection and observation.
#include "internal.h"

namespace quillsim {

// An nth of zero records nothing. Each call appends a rule, so repeated calls for one code add
// several faults.
void Simulator::fail_request(unsigned long code, unsigned nth, int err) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (nth) impl_->nth_faults.push_back({code, nth, err});
}

// A count of zero records nothing.
void Simulator::burst(unsigned long code, int err, unsigned count) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (count) impl_->bursts.push_back({code, err, count});
}

void Simulator::queue_timeouts(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->queue_timeouts = on;
}

void Simulator::memory_budget(uint32_t gpu, uint64_t bytes) {
  // An unknown gpu id is ignored without an error.
  int gi = impl_->gpu_index(gpu);  // the GPU list never changes after construction
  if (gi >= 0) impl_->memory.set_budget(gi, bytes);
}

void Simulator::stall_engine(uint32_t gpu, bool stalled) {
  int gi = impl_->gpu_index(gpu);  // the GPU list never changes after construction
  if (gi >= 0) impl_->queues.stall(gi, stalled);
}

// Unlike the budget and stall setters, this one holds mu while it looks up the index and sets the
// flag.
void Simulator::corrupt_copies(uint32_t gpu, bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  int gi = impl_->gpu_index(gpu);
  if (gi >= 0) impl_->queues.corrupt(gi, on);
}

void Simulator::fail_open(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->failing_opens.insert(path);
}

// The range is checked before the lock is taken, so a refused value leaves the old scale in place.
// NaN fails std::isfinite, and zero is below kMinTimeoutScale.
void Simulator::set_timeout_scale(double scale) {
  if (!std::isfinite(scale) || scale < kMinTimeoutScale || scale > kMaxTimeoutScale)
    throw std::invalid_argument("quillsim: timeout scale must be a finite number from 0.0001 to 1000");
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.timeout_scale = scale;
}

void Simulator::fail_populate(unsigned nth) { impl_->memory.fail_populate(nth); }

void Simulator::log_requests(bool on) { impl_->log.set_on(on); }
// The overload without a code passes true and returns every logged request. The other passes false
// with the code and returns only the matching requests.
std::vector<Request> Simulator::requests() const { return impl_->log.requests(true); }
std::vector<Request> Simulator::requests(unsigned long code) const { return impl_->log.requests(false, code); }
void Simulator::clear_requests() { impl_->log.clear(); }

// Each of these counters is read under mu, the same lock the fault setters use.
size_t Simulator::live_mappings() const {
  std::lock_guard<std::mutex> g(impl_->mu);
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
  return impl_->queues.live_queues();
}

size_t Simulator::live_events() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->queues.live_events();
}

// A gpu id not in the topology reads as 0 rather than failing.
uint64_t Simulator::packets_executed(uint32_t gpu) const {
  int gi = impl_->gpu_index(gpu);
  return gi < 0 ? 0 : impl_->queues.executed(gi);
}

uint64_t Simulator::bytes_copied(uint32_t gpu) const {
  int gi = impl_->gpu_index(gpu);
  return gi < 0 ? 0 : impl_->queues.copied(gi);
}

std::vector<std::string> Simulator::engine_log() const { return impl_->log.engine_lines(); }

bool Simulator::read_physical(uint64_t pa, void* out, size_t n) const {
  // With a 4096-byte kPhysPage, for example, pa 0x1010 gives first = 0x1000 and lead = 0x10.
  // Reading n = 8 then resolves (0x10 + 8 + 4095) & ~4095 = 4096 bytes, a single page.
  uint64_t first = pa & ~(kPhysPage - 1), lead = pa - first;
  // A zero or oversized n is refused before any rounding. Since lead is below one page, lead + n
  // cannot overflow.
  if (n == 0 || n > kMaxGpuBytes) return false;
  Extent e{};
  if (!impl_->memory.resolve_pa(first, (lead + n + kPhysPage - 1) & ~(kPhysPage - 1), e)) return false;
  // e.host points at the first resolved page, so the copy starts lead bytes into it.
  memcpy(out, e.host + lead, n);
  return true;
}

uint64_t Simulator::gpu_physical_base(uint32_t gpu) const {
  int gi = impl_->gpu_index(gpu);
  return gi < 0 ? 0 : impl_->memory.gpu_base(gi);
}

}  // namespace quillsim
