// The runtime's configuration part: the topology in force, the lazy
// allocation threshold and the start-up error.
#include "runtime_internal.h"

namespace hxrt {

void Configuration::set_topology_locked(std::shared_ptr<hxcfg::Topology> t) {
  uint64_t lazy = t->lazy_threshold;
  const std::string env = hxcfg::env_or(hxcfg::kLazyEnv);
  uint64_t v = 0;
  if (!env.empty()) {
    if (hxcfg::parse_size(env, v))
      lazy = v;
    else
      std::fprintf(stderr, "hxruntime: %s: bad size '%s'\n", hxcfg::kLazyEnv, env.c_str());
  }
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
