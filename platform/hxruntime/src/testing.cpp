// In-process control of the runtime for tests (hx/hx_testing.h).
#include "runtime_internal.h"

using hxrt::rt;

// ---- test API --------------------------------------------------------------------------------

namespace hx::testing {

hxError_t reloadConfiguration() {
  hxrt::Runtime& R = rt();
  R.drainAll(0, true);
  return R.configureFromEnv(false);
}

static hxError_t applyTopology(bool ok, std::shared_ptr<hxcfg::Topology> t, const std::string& err) {
  hxrt::Runtime& R = rt();
  if (!ok) {
    std::fprintf(stderr, "hxruntime: %s\n", err.c_str());
    return hxErrorInitializationError;
  }
  R.drainAll(0, true);
  std::lock_guard<std::mutex> lk(R.mu);
  R.setTopologyLocked(std::move(t));
  return hxSuccess;
}

hxError_t loadTopologyFile(const std::string& path) {
  auto t = std::make_shared<hxcfg::Topology>();
  std::string err;
  const bool ok = hxcfg::load_topology_file(path, *t, err);
  return applyTopology(ok, t, err);
}

hxError_t loadTopologyText(const std::string& text) {
  auto t = std::make_shared<hxcfg::Topology>();
  std::string err;
  const bool ok = hxcfg::parse_topology(text, *t, err);
  t->source = "text";
  return applyTopology(ok, t, err);
}

hxError_t setFaults(const std::string& spec) {
  std::string err;
  if (!rt().faults.parse(spec, err)) {
    rt().faults.clear();
    return hxErrorInvalidValue;
  }
  return hxSuccess;
}

void clearFaults() { rt().faults.clear(); }

void setLazyAllocThreshold(size_t bytes) { rt().lazyThreshold.store(bytes); }

size_t deviceMemoryInUse(int dev) {
  if (dev < 0 || dev >= hxrt::kMaxDevices) return 0;
  return rt().deviceUsed[dev].load();
}

void enableTrace(bool on) { rt().trace.enable(on); }
std::vector<TraceRecord> traceRecords() { return rt().trace.records(); }
void clearTrace() { rt().trace.clear(); }

}  // namespace hx::testing
