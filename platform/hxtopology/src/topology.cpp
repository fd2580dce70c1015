// The topology file: its grammar (one setting per line), the built-in
// default and the CPU lists. The fault plan has its own file (faults.cpp).
#include "hxtopology/topology.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <sstream>

#include "hxtopology/topology_file.h"
#include "numbers.h"

namespace hxcfg {
namespace {

constexpr uint64_t kDefaultMemory = 16ull << 30;
constexpr const char* kDefaultArch = "kv210";
constexpr uint32_t kDefaultWidth = 16;

using detail::parse_uint;

bool parse_int(const std::string& s, int& out, int max) {
  uint64_t v = 0;
  if (!parse_uint(s, v, static_cast<uint64_t>(max))) return false;
  out = static_cast<int>(v);
  return true;
}

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> t;
  std::istringstream in(line);
  std::string w;
  while (in >> w) t.push_back(w);
  return t;
}

// Default card links: positions 1..cards-1 reach the other cards in order.
void default_card_links(int cards, int card, std::array<CardLink, kCardLinks>& links) {
  links = {};
  int pos = 0;
  for (int other = 0; other < cards && pos < kCardLinks; ++other) {
    if (other == card) continue;
    // On the other card, `card` sits at position card + 1 (card < other) or
    // card, counted the same way. Past 8 cards that position does not exist:
    // no link is made, so every default link has its far end.
    const int remote = card < other ? card + 1 : card;
    if (remote > kCardLinks) continue;
    CardLink& l = links[pos++];
    l.width = kDefaultWidth;
    l.remote_card = other;
    l.remote_die = 0;
    l.remote_link = static_cast<uint32_t>(remote);
  }
}

void default_cpus(int devices, std::vector<std::vector<int>>& cpus) {
  std::vector<int> all = usable_cpus();
  if (all.empty()) all.push_back(0);
  cpus.assign(devices, {});
  const size_t n = all.size();
  const size_t d = static_cast<size_t>(devices);
  for (size_t dev = 0; dev < d; ++dev) {
    if (n >= d) {
      const size_t chunk = n / d;
      const size_t begin = dev * chunk;
      const size_t end = (dev + 1 == d) ? n : begin + chunk;
      cpus[dev].assign(all.begin() + static_cast<long>(begin), all.begin() + static_cast<long>(end));
    } else {
      cpus[dev].push_back(all[dev % n]);
    }
  }
}

void shape(Topology& t) {
  const int devs = t.devices();
  t.memory.assign(devs, kDefaultMemory);
  t.arch.assign(devs, kDefaultArch);
  default_cpus(devs, t.cpus);
  PairLink def;
  def.present = true;
  def.type = 4;
  def.hops = 1;
  def.peer = true;
  t.pairs.assign(static_cast<size_t>(devs) * devs, def);
  for (int i = 0; i < devs; ++i) t.pairs[static_cast<size_t>(i) * devs + i] = PairLink{};
  t.card_links.assign(t.cards, {});
  for (int c = 0; c < t.cards; ++c) default_card_links(t.cards, c, t.card_links[c]);
}

}  // namespace

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

std::string topology_path_from_env() { return env_or(kTopologyEnv); }

bool lazy_threshold_from_env(bool& set, uint64_t& bytes, std::string& err) {
  const std::string v = env_or(kLazyEnv);
  set = !v.empty();
  if (!set) return true;
  if (parse_size(v, bytes)) return true;
  err = std::string(kLazyEnv) + ": '" + v + "' is not a size (such as 1G)";
  return false;
}

// Taken once per process, so that a thread already bound to a device's CPUs
// does not shrink the lists of a topology loaded later.
std::vector<int> usable_cpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    }
    return out;
  }();
  return cpus;
}

bool parse_size(const std::string& s, uint64_t& out) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  uint64_t v = 0;
  if (!parse_uint(s.substr(0, i), v)) return false;
  std::string suf = s.substr(i);
  for (char& c : suf) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned shift = 0;
  if (suf.empty() || suf == "B")
    shift = 0;
  else if (suf == "K" || suf == "KIB" || suf == "KB")
    shift = 10;
  else if (suf == "M" || suf == "MIB" || suf == "MB")
    shift = 20;
  else if (suf == "G" || suf == "GIB" || suf == "GB")
    shift = 30;
  else if (suf == "T" || suf == "TIB" || suf == "TB")
    shift = 40;
  else
    return false;
  if (shift && v > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
  out = v << shift;
  return true;
}

bool parse_cpu_list(const std::string& s, std::vector<int>& out) {
  out.clear();
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    int a = 0, b = 0;
    if (dash == std::string::npos) {
      if (!parse_int(part, a, CPU_SETSIZE - 1)) return false;
      b = a;
    } else if (!parse_int(part.substr(0, dash), a, CPU_SETSIZE - 1) ||
               !parse_int(part.substr(dash + 1), b, CPU_SETSIZE - 1) || b < a) {
      return false;
    }
    for (int c = a; c <= b; ++c) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return !out.empty();
}

Topology default_topology() {
  Topology t;
  t.source = "built-in";
  shape(t);
  return t;
}

namespace {

constexpr int kMaxDevices = 256;

using Args = std::vector<std::string>;

// What a key's handler made of its line: taken, of the wrong shape (the
// key's usage says how it goes), or refused for the reason in Reader::why.
enum class Took { kYes, kUsage, kRefused };

// The topology as the lines build it, and what the handlers share.
struct Reader {
  Topology t;
  int devs = 0;
  std::vector<bool> own_links;  // per card: its olink lines replaced the default
  std::string why;

  bool device(const std::string& s, int& d) const { return parse_int(s, d, devs - 1); }
  // A number past the topology's devices (or cards) is named, not taken for
  // a line of the wrong shape.
  static bool beyond(const std::string& s, int count) {
    uint64_t v = 0;
    return parse_uint(s, v) && v >= static_cast<uint64_t>(count);
  }
  Took no_such(const char* what, const std::string& s, int count) {
    why = std::string(what) + " " + s + " does not exist: the topology has " + what + "s 0 to " +
          std::to_string(count - 1);
    return Took::kRefused;
  }
  // The first of the tokens at `at` that names no device, if any.
  const std::string* device_beyond(const Args& a, std::initializer_list<size_t> at) const {
    for (size_t k : at)
      if (k < a.size() && beyond(a[k], devs)) return &a[k];
    return nullptr;
  }
};

Took key_shape(Reader& r, const Args& a) {
  int v = 0;
  if (a.size() != 2 || !parse_int(a[1], v, 64) || v < 1) return Took::kUsage;
  (a[0] == "cards" ? r.t.cards : r.t.dies) = v;
  return Took::kYes;
}

Took key_memory(Reader& r, const Args& a) {
  uint64_t bytes = 0;
  int d = 0;
  if (a.size() == 2 && parse_size(a[1], bytes)) {
    std::fill(r.t.memory.begin(), r.t.memory.end(), bytes);
  } else if (a.size() == 3 && r.device(a[1], d) && parse_size(a[2], bytes)) {
    r.t.memory[d] = bytes;
  } else if (a.size() == 3 && r.device_beyond(a, {1})) {
    return r.no_such("device", a[1], r.devs);
  } else {
    return Took::kUsage;
  }
  return Took::kYes;
}

Took key_arch(Reader& r, const Args& a) {
  int d = 0;
  if (a.size() == 2)
    std::fill(r.t.arch.begin(), r.t.arch.end(), a[1]);
  else if (a.size() == 3 && r.device(a[1], d))
    r.t.arch[d] = a[2];
  else if (a.size() == 3 && r.device_beyond(a, {1}))
    return r.no_such("device", a[1], r.devs);
  else
    return Took::kUsage;
  return Took::kYes;
}

Took key_link(Reader& r, const Args& a) {
  PairLink p;
  size_t at = 0;
  int da = 0, db = 0;
  bool all = false;
  if (a.size() >= 2 && a[1] == "default") {
    all = true;
    at = 2;
  } else if (a.size() >= 3 && r.device(a[1], da) && r.device(a[2], db) && da != db) {
    at = 3;
  } else if (const std::string* d = a.size() >= 3 ? r.device_beyond(a, {1, 2}) : nullptr) {
    return r.no_such("device", *d, r.devs);
  } else {
    return Took::kUsage;
  }
  if (a.size() != at + 1 || a[at] != "none") {
    uint64_t type = 0, hops = 0;
    if (a.size() != at + 3 || !parse_uint(a[at], type, 255) || !parse_uint(a[at + 1], hops, 255) ||
        (a[at + 2] != "peer" && a[at + 2] != "nopeer"))
      return Took::kUsage;
    p.present = true;
    p.type = static_cast<uint32_t>(type);
    p.hops = static_cast<uint32_t>(hops);
    p.peer = a[at + 2] == "peer";
  }
  const size_t devs = static_cast<size_t>(r.devs);
  if (all) {
    for (size_t i = 0; i < devs; ++i)
      for (size_t j = 0; j < devs; ++j)
        if (i != j) r.t.pairs[i * devs + j] = p;
  } else {
    r.t.pairs[static_cast<size_t>(da) * devs + db] = p;
    r.t.pairs[static_cast<size_t>(db) * devs + da] = p;
  }
  return Took::kYes;
}

Took key_cpus(Reader& r, const Args& a) {
  int d = 0;
  std::vector<int> list;
  if (a.size() == 3 && r.device_beyond(a, {1})) return r.no_such("device", a[1], r.devs);
  if (a.size() != 3 || !r.device(a[1], d) || !parse_cpu_list(a[2], list)) return Took::kUsage;
  r.t.cpus[d] = list;
  return Took::kYes;
}

Took key_olink(Reader& r, const Args& a) {
  const int cards = r.t.cards;
  int card = 0, pos = 0;
  if (a.size() >= 3 && Reader::beyond(a[1], cards)) return r.no_such("card", a[1], cards);
  if (a.size() >= 5 && a.size() <= 7 && Reader::beyond(a[4], cards)) return r.no_such("card", a[4], cards);
  if (a.size() < 3 || !parse_int(a[1], card, cards - 1)) return Took::kUsage;
  if (!r.own_links[card]) {
    r.t.card_links[card] = {};
    r.own_links[card] = true;
  }
  if (a.size() == 3 && a[2] == "none") return Took::kYes;
  uint64_t width = 0, rdie = 0, rlink = 0;
  int rcard = -1;
  if (a.size() < 4 || a.size() > 7 || !parse_int(a[2], pos, kCardLinks) || pos < 1 || !parse_uint(a[3], width, 64) ||
      (a.size() >= 5 && !parse_int(a[4], rcard, cards - 1)) ||
      (a.size() >= 6 && !parse_uint(a[5], rdie, static_cast<uint64_t>(r.t.dies - 1))) ||
      (a.size() >= 7 && !parse_uint(a[6], rlink, kCardLinks)))
    return Took::kUsage;
  CardLink& cl = r.t.card_links[card][pos - 1];
  cl.width = static_cast<uint32_t>(width);
  cl.remote_card = rcard;
  cl.remote_die = static_cast<uint32_t>(rdie);
  cl.remote_link = static_cast<uint32_t>(rlink);
  return Took::kYes;
}

Took key_lazy(Reader& r, const Args& a) {
  uint64_t bytes = 0;
  if (a.size() != 2 || !parse_size(a[1], bytes)) return Took::kUsage;
  r.t.lazy_threshold = bytes;
  return Took::kYes;
}

// The keys of the file. Shape keys (cards, dies) are read first, as they
// decide the size of everything else; the rest then in the file's order.
struct Key {
  const char* name;
  bool shape;
  const char* usage;  // what a line of the wrong shape is told
  Took (*take)(Reader&, const Args&);
};

constexpr Key kKeys[] = {
    {"cards", true, "cards needs a number from 1 to 64", key_shape},
    {"dies", true, "dies needs a number from 1 to 64", key_shape},
    {"memory", false, "memory [<device>] <size>", key_memory},
    {"arch", false, "arch [<device>] <tag>", key_arch},
    {"link", false, "link default|<a> <b> (<type> <hops> peer|nopeer | none)", key_link},
    {"cpus", false, "cpus <device> <list such as 0-3,8>", key_cpus},
    {"olink", false, "olink <card> <position 1-7> <width> [<remote card> [<remote die> [<remote link>]]]", key_olink},
    {"lazy", false, "lazy <size>", key_lazy},
};

const Key* find_key(const std::string& name) {
  for (const Key& k : kKeys)
    if (name == k.name) return &k;
  return nullptr;
}

}  // namespace

bool parse_topology(const std::string& text, Topology& out, std::string& err) {
  struct Line {
    int no;
    Args tok;
  };
  std::vector<Line> lines;
  {
    std::istringstream in(text);
    // A byte-order mark, as some editors write one, is no part of the first key.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) in.ignore(3);
    std::string raw;
    int no = 0;
    // Line ends of CR LF need nothing of their own: the CR splits tokens as a blank does.
    while (std::getline(in, raw)) {
      ++no;
      const size_t hash = raw.find('#');
      if (hash != std::string::npos) raw.resize(hash);
      auto tok = tokens(raw);
      if (!tok.empty()) lines.push_back({no, std::move(tok)});
    }
  }
  Reader r;
  auto take = [&](const Line& l, const Key& k) {
    const Took took = k.take(r, l.tok);
    if (took == Took::kYes) return true;
    err = "line " + std::to_string(l.no) + ": " + (took == Took::kUsage ? std::string(k.usage) : r.why);
    return false;
  };
  int shape_line = 0;  // the last line that set cards or dies
  for (const Line& l : lines) {
    const Key* k = find_key(l.tok[0]);
    if (!k || !k->shape) continue;
    if (!take(l, *k)) return false;
    shape_line = l.no;
  }
  if (r.t.devices() > kMaxDevices) {
    err = "line " + std::to_string(shape_line) + ": more than " + std::to_string(kMaxDevices) + " devices (" +
          std::to_string(r.t.cards) + " cards of " + std::to_string(r.t.dies) + " dies make " +
          std::to_string(r.t.devices()) + ")";
    return false;
  }
  shape(r.t);
  r.devs = r.t.devices();
  r.own_links.assign(r.t.cards, false);
  for (const Line& l : lines) {
    const Key* k = find_key(l.tok[0]);
    if (!k) {
      err = "line " + std::to_string(l.no) + ": unknown key '" + l.tok[0] + "'";
      return false;
    }
    if (!k->shape && !take(l, *k)) return false;
  }
  out = std::move(r.t);
  return true;
}

bool load_topology_file(const std::string& path, Topology& out, std::string& err) {
  if (path.empty()) {
    out = default_topology();
    return true;
  }
  // Read once per process: the runtime and tellis see the same text.
  std::string text;
  if (!read_topology_file(path, text, err)) return false;
  Topology t;
  if (!parse_topology(text, t, err)) {
    err = path + ": " + err;
    return false;
  }
  t.source = path;
  out = std::move(t);
  return true;
}

}  // namespace hxcfg
