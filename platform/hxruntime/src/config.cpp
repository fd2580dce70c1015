// The runtime's configuration part: the topology in force, the lazy
// allocation threshold and the start-up error.
#include "runtime_internal.h"

namespace hxrt {

void Configuration::set_topology_locked(std::shared_ptr<hxcfg::Topology> t) {
  // HX_LAZY_ALLOC wins over the topology's lazy line. One that is no size
  // failed the reading of the environment, which said so.
  uint64_t lazy = t->lazy_threshold;
  bool set = false;
  uint64_t v = 0;
  std::string err;
  if (hxcfg::lazy_threshold_from_env(set, v, err) && set) lazy = v;
  lazy_threshold_.store(lazy);
  topo_ = std::move(t);
  init_error_ = false;
}

void Configuration::set_topology(std::shared_ptr<hxcfg::Topology> t) {
  std::lock_guard<std::mutex> lk(mu_);
  set_topology_locked(std::move(t));
}

hxError_t Configuration::apply(std::shared_ptr<hxcfg::Topology> t, bool first, bool faults_ok) {
  std::lock_guard<std::mutex> lk(mu_);
  const bool ok = t != nullptr;
  if (ok) {
    set_topology_locked(std::move(t));
  } else if (first) {
    init_error_ = true;
  } else {
    return hxErrorInitializationError;
  }
  if (!faults_ok) init_error_ = true;
  return ok && faults_ok ? hxSuccess : hxErrorInitializationError;
}

std::shared_ptr<const hxcfg::Topology> Configuration::topology() {
  std::lock_guard<std::mutex> lk(mu_);
  return topo_;
}

hxError_t Configuration::current_device(int& dev) {
  dev = t_device;
  std::lock_guard<std::mutex> lk(mu_);
  return (topo_ && dev >= 0 && dev < topo_->devices()) ? hxSuccess : hxErrorInvalidDevice;
}

}  // namespace hxrt
