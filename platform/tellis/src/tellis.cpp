// tellis stand-in: answers from the topology configuration shared with the
// runtime, and binds threads to CPUs with sched_setaffinity.
#include "tellis/tellis.h"

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "hxtopology/faults.h"
#include "hxtopology/gated_calls.h"
#include "hxtopology/topology.h"
#include "standin_trace/trace_sink.h"

namespace {

// The calls HX_FAULTS items may name: registered here, and each opens with
// enter(), which names its call from this list.
constexpr const char* kGatedCallNames[] = {"tellisInit",
                                           "tellisGetDeviceCount",
                                           "tellisGetDeviceDieCount",
                                           "tellisGetOdunaLinkInfo",
                                           "tellisGetOdunaLinkRemoteInfo",
                                           "tellisGetDieOdunaLinkRemoteInfo",
                                           "tellisSetCpuAffinity"};
const hxcfg::GatedCalls kGatedCalls{kGatedCallNames};
using GatedCall = hxcfg::ListedCall<kGatedCallNames>;

struct State {
  std::mutex mu;
  bool initialised = false;
  std::string topology_path;
  std::unique_ptr<hxcfg::Topology> topo;
  std::string fault_spec;
  hxcfg::Faults faults{TELLIS_ERROR_UNKNOWN};
  bool faults_bad = false;  // HX_FAULTS does not parse: every call fails
  std::string trace_spec;
  standin::TraceSink trace;  // HX_TRACE: one line per call, as the runtime's
};

// Never destroyed: callers may still ask during process exit.
State& state() {
  static State* s = new State;
  return *s;
}

// Picks up a changed HX_FAULTS (counters restart when the text changes). A
// fault set that does not parse (or could never fire) fails every call, as in
// the runtime: a mistyped fault test must not pass as an ordinary run.
void refresh_faults(State& s) {
  const std::string spec = hxcfg::env_or(hxcfg::kFaultsEnv);
  if (spec == s.fault_spec) return;
  std::string err;
  s.faults_bad = !s.faults.parse(spec, err);
  if (s.faults_bad) {
    std::fprintf(stderr, "tellis: %s: %s\n", hxcfg::kFaultsEnv, err.c_str());
    s.faults.clear();
  }
  s.fault_spec = spec;
}

// Picks up a changed HX_TRACE.
void refresh_trace(State& s) {
  const std::string spec = hxcfg::env_or(hxcfg::kTraceEnv);
  if (spec == s.trace_spec) return;
  if (!s.trace.configure(spec)) std::fprintf(stderr, "tellis: cannot open trace file %s\n", spec.c_str());
  s.trace_spec = spec;
}

// Common entry: fault gate, then the initialised topology.
tellisReturn_t enter(State& s, GatedCall fn, bool need_init = true) {
  refresh_trace(s);
  refresh_faults(s);
  if (s.faults_bad) return TELLIS_ERROR_CONFIG;
  if (int code = s.faults.on_call(fn.name())) return static_cast<tellisReturn_t>(code);
  if (need_init && (!s.initialised || !s.topo)) return TELLIS_ERROR_UNINITIALIZED;
  return TELLIS_SUCCESS;
}

void fill_remote(const hxcfg::Topology& t, int card, int pos, tellisOdunaLinkRemoteInfo_t* info) {
  const hxcfg::CardLink& l = t.card_links[card][pos];
  std::memset(info, 0, sizeof(*info));
  info->remoteCard = static_cast<uint32_t>(l.remote_card);
  info->remoteLink = l.remote_link;
  std::snprintf(info->remoteBusId, sizeof(info->remoteBusId), "0000:%02x:00.0", (l.remote_card + 1) & 0xff);
  info->width = l.width;
  info->speedMts = 32000;
  info->state = 1;
  info->remoteDie = l.remote_die;
}

tellisReturn_t init_call() {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (tellisReturn_t r = enter(s, "tellisInit", false)) return r;
  const std::string path = hxcfg::topology_path_from_env();
  if (s.initialised && s.topo && path == s.topology_path) return TELLIS_SUCCESS;
  auto t = std::make_unique<hxcfg::Topology>();
  std::string err;
  if (!hxcfg::load_topology_file(path, *t, err)) {
    std::fprintf(stderr, "tellis: %s\n", err.c_str());
    s.initialised = false;
    return TELLIS_ERROR_CONFIG;
  }
  s.topo = std::move(t);
  s.topology_path = path;
  s.initialised = true;
  return TELLIS_SUCCESS;
}

tellisReturn_t device_count_call(uint32_t* cards) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (tellisReturn_t r = enter(s, "tellisGetDeviceCount")) return r;
  if (!cards) return TELLIS_ERROR_INVALID_ARGUMENT;
  *cards = static_cast<uint32_t>(s.topo->cards);
  return TELLIS_SUCCESS;
}

tellisReturn_t die_count_call(uint32_t card, uint32_t* dies) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (tellisReturn_t r = enter(s, "tellisGetDeviceDieCount")) return r;
  if (!dies || card >= static_cast<uint32_t>(s.topo->cards)) return TELLIS_ERROR_INVALID_ARGUMENT;
  *dies = static_cast<uint32_t>(s.topo->dies);
  return TELLIS_SUCCESS;
}

tellisReturn_t link_info_call(uint32_t card, tellisOdunaLinkInfo_t* info) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (tellisReturn_t r = enter(s, "tellisGetOdunaLinkInfo")) return r;
  if (!info || card >= static_cast<uint32_t>(s.topo->cards)) return TELLIS_ERROR_INVALID_ARGUMENT;
  std::memset(info, 0, sizeof(*info));
  info->card = card;
  info->linkCount = TELLIS_ODUNALINK_MAX;
  info->maxWidth = 16;
  info->speedMts = 32000;
  for (int i = 0; i < TELLIS_ODUNALINK_MAX; ++i) {
    const hxcfg::CardLink& l = s.topo->card_links[card][i];
    info->width[i] = l.width;
    if (l.remote_card >= 0 && l.width > 0) info->upMask |= 1u << i;
  }
  return TELLIS_SUCCESS;
}

tellisReturn_t link_remote_call(uint32_t card, uint32_t link, tellisOdunaLinkRemoteInfo_t* info) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (tellisReturn_t r = enter(s, "tellisGetOdunaLinkRemoteInfo")) return r;
  if (!info || card >= static_cast<uint32_t>(s.topo->cards) || link < 1 || link > TELLIS_ODUNALINK_MAX)
    return TELLIS_ERROR_INVALID_ARGUMENT;
  const hxcfg::CardLink& l = s.topo->card_links[card][link - 1];
  if (l.remote_card < 0 || l.width == 0) return TELLIS_ERROR_NOT_FOUND;
  fill_remote(*s.topo, static_cast<int>(card), static_cast<int>(link - 1), info);
  return TELLIS_SUCCESS;
}

tellisReturn_t die_link_remote_call(uint32_t card, uint32_t die, uint32_t link, tellisDieOdunaLinkRemoteInfo_t* info) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (tellisReturn_t r = enter(s, "tellisGetDieOdunaLinkRemoteInfo")) return r;
  if (!info || card >= static_cast<uint32_t>(s.topo->cards) || die >= static_cast<uint32_t>(s.topo->dies))
    return TELLIS_ERROR_INVALID_ARGUMENT;
  // Die links: die 0 links 1..3 are positions 1..3; die 1 links 1..3 are
  // positions 4..6 and its link 8 is position 7.
  int pos = -1;
  if (die == 0 && link >= 1 && link <= 3)
    pos = static_cast<int>(link) - 1;
  else if (die == 1 && link >= 1 && link <= 3)
    pos = static_cast<int>(link) + 2;
  else if (die == 1 && link == 8)
    pos = 6;
  if (pos < 0) return TELLIS_ERROR_INVALID_ARGUMENT;
  const hxcfg::CardLink& l = s.topo->card_links[card][pos];
  if (l.remote_card < 0 || l.width == 0) return TELLIS_ERROR_NOT_FOUND;
  fill_remote(*s.topo, static_cast<int>(card), pos, info);
  return TELLIS_SUCCESS;
}

tellisReturn_t cpu_affinity_call(uint32_t dev) {
  State& s = state();
  std::vector<int> cpus;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (tellisReturn_t r = enter(s, "tellisSetCpuAffinity")) return r;
    if (dev >= static_cast<uint32_t>(s.topo->devices())) return TELLIS_ERROR_INVALID_ARGUMENT;
    cpus = s.topo->cpus[dev];
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) return TELLIS_ERROR_AFFINITY;
  return TELLIS_SUCCESS;
}

// Runs one call so that no C++ exception leaves the library: memory that
// cannot be had answers TELLIS_ERROR_MEMORY, anything else thrown
// TELLIS_ERROR_UNKNOWN. Every call, refused or not, leaves one line under its
// own name with its status where HX_TRACE says (the runtime's line shape), so
// a fault sweep finds it.
template <class Body>
tellisReturn_t traced(GatedCall fn, Body&& body) noexcept {
  tellisReturn_t r;
  try {
    r = body();
  } catch (const std::bad_alloc&) {
    r = TELLIS_ERROR_MEMORY;
  } catch (...) {
    r = TELLIS_ERROR_UNKNOWN;
  }
  State* state_or_null = nullptr;
  try {
    state_or_null = &state();
  } catch (...) {
    return r;  // no state: nothing to trace into
  }
  State& s = *state_or_null;
  if (s.trace.on()) {
    std::lock_guard<std::mutex> lk(s.mu);
    s.trace.print("hx: op=%s dev=-1 stream=0 bytes=0 kind=-1 grid=0,0,0 block=0,0,0 shared=0 kernel=- status=%d\n",
                  fn.name(), static_cast<int>(r));
  }
  return r;
}

}  // namespace

extern "C" {

tellisReturn_t tellisInit(void) {
  return traced("tellisInit", [&] { return init_call(); });
}
tellisReturn_t tellisGetDeviceCount(uint32_t* cards) {
  return traced("tellisGetDeviceCount", [&] { return device_count_call(cards); });
}
tellisReturn_t tellisGetDeviceDieCount(uint32_t card, uint32_t* dies) {
  return traced("tellisGetDeviceDieCount", [&] { return die_count_call(card, dies); });
}
tellisReturn_t tellisGetOdunaLinkInfo(uint32_t card, tellisOdunaLinkInfo_t* info) {
  return traced("tellisGetOdunaLinkInfo", [&] { return link_info_call(card, info); });
}
tellisReturn_t tellisGetOdunaLinkRemoteInfo(uint32_t card, uint32_t link, tellisOdunaLinkRemoteInfo_t* info) {
  return traced("tellisGetOdunaLinkRemoteInfo", [&] { return link_remote_call(card, link, info); });
}
tellisReturn_t tellisGetDieOdunaLinkRemoteInfo(uint32_t card, uint32_t die, uint32_t link,
                                               tellisDieOdunaLinkRemoteInfo_t* info) {
  return traced("tellisGetDieOdunaLinkRemoteInfo", [&] { return die_link_remote_call(card, die, link, info); });
}
tellisReturn_t tellisSetCpuAffinity(uint32_t dev) {
  return traced("tellisSetCpuAffinity", [&] { return cpu_affinity_call(dev); });
}

const char* tellisGetErrorString(tellisReturn_t code) {
  switch (code) {
    case TELLIS_SUCCESS:
      return "Success";
    case TELLIS_ERROR_UNINITIALIZED:
      return "Library not initialized";
    case TELLIS_ERROR_INVALID_ARGUMENT:
      return "Invalid argument";
    case TELLIS_ERROR_NOT_FOUND:
      return "Link not found";
    case TELLIS_ERROR_CONFIG:
      return "Topology configuration unreadable or malformed";
    case TELLIS_ERROR_AFFINITY:
      return "Setting the CPU affinity failed";
    case TELLIS_ERROR_MEMORY:
      return "Out of memory";
    case TELLIS_ERROR_UNKNOWN:
      return "Unknown error";
  }
  return "Unrecognized error code";
}

}  // extern "C"
