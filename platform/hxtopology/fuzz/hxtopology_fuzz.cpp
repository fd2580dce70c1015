// Fuzz target: the topology file of the runtime stand-ins (HX_TOPOLOGY). A
// topology that parses must be whole: every table sized by its devices and
// cards, every link inside them.
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"

#include "hxtopology/topology.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  hxcfg::Topology t;
  std::string err;
  if (!hxcfg::parse_topology(text, t, err)) {
    // A parse failure must name a place: `rfind` at position 0 tests that the message starts with
    // "line ".
    FUZZ_CHECK(err.rfind("line ", 0) == 0);
    return 0;
  }
  const int devs = t.devices();
  // At most 256 devices keeps the devs x devs `pairs` table at or below 65536 entries.
  FUZZ_CHECK(t.cards >= 1 && t.dies >= 1 && devs <= 256);
  FUZZ_CHECK(t.memory.size() == static_cast<size_t>(devs));
  FUZZ_CHECK(t.arch.size() == static_cast<size_t>(devs));
  FUZZ_CHECK(t.cpus.size() == static_cast<size_t>(devs));
  FUZZ_CHECK(t.pairs.size() == static_cast<size_t>(devs) * devs);
  FUZZ_CHECK(t.card_links.size() == static_cast<size_t>(t.cards));
  for (int d = 0; d < devs; ++d) {
    // No device has a link to itself.
    FUZZ_CHECK(!t.pair(d, d).present);
    FUZZ_CHECK(!t.cpus[d].empty());
    // Every CPU index must fit a cpu_set_t, whose size comes from sched.h.
    for (int c : t.cpus[d]) FUZZ_CHECK(c >= 0 && c < CPU_SETSIZE);
    FUZZ_CHECK(!t.arch[d].empty());
    FUZZ_CHECK(t.card_of(d) < t.cards && t.die_of(d) < t.dies);
    for (int e = 0; e < devs; ++e) {
      const auto& p = t.pair(d, e);
      if (p.present) FUZZ_CHECK(p.type <= 255 && p.hops <= 255);
    }
  }
  for (const auto& links : t.card_links) {
    for (const auto& l : links) {
      // -1 is accepted beside the real cards 0..cards-1.
      FUZZ_CHECK(l.remote_card >= -1 && l.remote_card < t.cards);
      FUZZ_CHECK(l.remote_die < static_cast<uint32_t>(t.dies));
      FUZZ_CHECK(l.remote_link <= static_cast<uint32_t>(hxcfg::kCardLinks));
      FUZZ_CHECK(l.width <= 64);
    }
  }
  return 0;
}
