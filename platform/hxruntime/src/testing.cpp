// In-process control of the runtime for tests (hx/hx_testing.h).
#include "runtime_internal.h"

using hxrt::rt;

// ---- test API --------------------------------------------------------------------------------

namespace hx::testing {

hxError_t reload_configuration() {
  hxrt::Runtime& R = rt();
  // With all set, every stream on every device is drained, so queued work finishes before the
  // environment is re-read; drained errors are cleared and dropped.
  R.streams.drain_all(0, true);
  return R.configure_from_env(false);
}

// On a failed load the message is printed and InitializationError returned; streams and the
// current topology are left as they were.
static hxError_t apply_topology(bool ok, std::shared_ptr<hxcfg::Topology> t, const std::string& err) {
  hxrt::Runtime& R = rt();
  if (!ok) {
    std::fprintf(stderr, "hxruntime: %s\n", err.c_str());
    return hxErrorInitializationError;
  }
  R.streams.drain_all(0, true);
  R.config.set_topology(std::move(t));
  return hxSuccess;
}

hxError_t load_topology_file(const std::string& path) {
  auto t = std::make_shared<hxcfg::Topology>();
  std::string err;
  const bool ok = hxcfg::load_topology_file(path, *t, err);
  return apply_topology(ok, t, err);
}

hxError_t load_topology_text(const std::string& text) {
  auto t = std::make_shared<hxcfg::Topology>();
  std::string err;
  const bool ok = hxcfg::parse_topology(text, *t, err);
  // The source is set even on a failed parse, but apply_topology then discards the topology.
  t->source = "text";
  return apply_topology(ok, t, err);
}

hxError_t set_faults(const std::string& spec) {
  std::string err;
  // An invalid spec clears every fault, so neither a partial spec nor the previous one stays in
  // force.
  if (!rt().faults.parse(spec, err)) {
    rt().faults.clear();
    return hxErrorInvalidValue;
  }
  return hxSuccess;
}

void clear_faults() { rt().faults.clear(); }

void set_lazy_alloc_threshold(size_t bytes) { rt().config.set_lazy_threshold(bytes); }

size_t device_memory_in_use(int dev) {
  // An out-of-range device reads as 0 bytes rather than an error.
  if (dev < 0 || dev >= hxrt::kMaxDevices) return 0;
  return rt().memory.device_used(dev);
}

void enable_trace(bool on) { rt().trace.enable(on); }
std::vector<TraceRecord> trace_records() { return rt().trace.records(); }
void clear_trace() { rt().trace.clear(); }

}  // namespace hx::testing
