#include "hxtopology/topology.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace hxcfg {
namespace {

constexpr uint64_t kDefaultMemory = 16ull << 30;
constexpr const char* kDefaultArch = "kv210";
constexpr uint32_t kDefaultWidth = 16;

bool parse_uint(const std::string& s, uint64_t& out, uint64_t max = std::numeric_limits<uint64_t>::max()) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > max / 10) return false;
    v *= 10;
    if (d > max - v) return false;
    v += d;
  }
  out = v;
  return true;
}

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

bool parse_topology(const std::string& text, Topology& out, std::string& err) {
  struct Line {
    int no;
    std::vector<std::string> tok;
  };
  std::vector<Line> lines;
  {
    std::istringstream in(text);
    std::string raw;
    int no = 0;
    while (std::getline(in, raw)) {
      ++no;
      const size_t hash = raw.find('#');
      if (hash != std::string::npos) raw.resize(hash);
      auto tok = tokens(raw);
      if (!tok.empty()) lines.push_back({no, std::move(tok)});
    }
  }
  auto fail = [&](int no, const std::string& why) {
    err = "line " + std::to_string(no) + ": " + why;
    return false;
  };

  Topology t;
  // Shape first: cards and dies decide the size of everything else.
  for (const Line& l : lines) {
    const std::string& key = l.tok[0];
    if (key == "cards" || key == "dies") {
      int v = 0;
      if (l.tok.size() != 2 || !parse_int(l.tok[1], v, 64) || v < 1)
        return fail(l.no, key + " needs a number from 1 to 64");
      (key == "cards" ? t.cards : t.dies) = v;
    }
  }
  if (t.devices() > 256) return fail(0, "more than 256 devices");
  shape(t);
  const int devs = t.devices();
  std::vector<bool> own_links(t.cards, false);

  auto device = [&](const std::string& s, int& d) { return parse_int(s, d, devs - 1); };
  for (const Line& l : lines) {
    const std::string& key = l.tok[0];
    const auto& a = l.tok;
    if (key == "cards" || key == "dies") continue;
    if (key == "memory") {
      uint64_t bytes = 0;
      int d = 0;
      if (a.size() == 2 && parse_size(a[1], bytes)) {
        std::fill(t.memory.begin(), t.memory.end(), bytes);
      } else if (a.size() == 3 && device(a[1], d) && parse_size(a[2], bytes)) {
        t.memory[d] = bytes;
      } else {
        return fail(l.no, "memory [<device>] <size>");
      }
    } else if (key == "arch") {
      int d = 0;
      if (a.size() == 2)
        std::fill(t.arch.begin(), t.arch.end(), a[1]);
      else if (a.size() == 3 && device(a[1], d))
        t.arch[d] = a[2];
      else
        return fail(l.no, "arch [<device>] <tag>");
    } else if (key == "link") {
      PairLink p;
      size_t at = 0;
      int da = 0, db = 0;
      bool all = false;
      if (a.size() >= 2 && a[1] == "default") {
        all = true;
        at = 2;
      } else if (a.size() >= 3 && device(a[1], da) && device(a[2], db) && da != db) {
        at = 3;
      } else {
        return fail(l.no, "link default|<a> <b> (<type> <hops> peer|nopeer | none)");
      }
      if (a.size() == at + 1 && a[at] == "none") {
        p = PairLink{};
      } else {
        uint64_t type = 0, hops = 0;
        if (a.size() != at + 3 || !parse_uint(a[at], type, 255) || !parse_uint(a[at + 1], hops, 255) ||
            (a[at + 2] != "peer" && a[at + 2] != "nopeer"))
          return fail(l.no, "link default|<a> <b> (<type> <hops> peer|nopeer | none)");
        p.present = true;
        p.type = static_cast<uint32_t>(type);
        p.hops = static_cast<uint32_t>(hops);
        p.peer = a[at + 2] == "peer";
      }
      if (all) {
        for (int i = 0; i < devs; ++i)
          for (int j = 0; j < devs; ++j)
            if (i != j) t.pairs[static_cast<size_t>(i) * devs + j] = p;
      } else {
        t.pairs[static_cast<size_t>(da) * devs + db] = p;
        t.pairs[static_cast<size_t>(db) * devs + da] = p;
      }
    } else if (key == "cpus") {
      int d = 0;
      std::vector<int> list;
      if (a.size() != 3 || !device(a[1], d) || !parse_cpu_list(a[2], list))
        return fail(l.no, "cpus <device> <list such as 0-3,8>");
      t.cpus[d] = list;
    } else if (key == "olink") {
      int card = 0, pos = 0;
      if (a.size() < 3 || !parse_int(a[1], card, t.cards - 1))
        return fail(l.no, "olink <card> <position 1-7> <width> [<remote card> [<remote die> [<remote link>]]]");
      if (!own_links[card]) {
        t.card_links[card] = {};
        own_links[card] = true;
      }
      if (a.size() == 3 && a[2] == "none") continue;
      uint64_t width = 0, rdie = 0, rlink = 0;
      int rcard = -1;
      if (a.size() < 4 || a.size() > 7 || !parse_int(a[2], pos, kCardLinks) || pos < 1 ||
          !parse_uint(a[3], width, 64) || (a.size() >= 5 && !parse_int(a[4], rcard, t.cards - 1)) ||
          (a.size() >= 6 && !parse_uint(a[5], rdie, static_cast<uint64_t>(t.dies - 1))) ||
          (a.size() >= 7 && !parse_uint(a[6], rlink, kCardLinks)))
        return fail(l.no, "olink <card> <position 1-7> <width> [<remote card> [<remote die> [<remote link>]]]");
      CardLink& cl = t.card_links[card][pos - 1];
      cl.width = static_cast<uint32_t>(width);
      cl.remote_card = rcard;
      cl.remote_die = static_cast<uint32_t>(rdie);
      cl.remote_link = static_cast<uint32_t>(rlink);
    } else if (key == "lazy") {
      uint64_t bytes = 0;
      if (a.size() != 2 || !parse_size(a[1], bytes)) return fail(l.no, "lazy <size>");
      t.lazy_threshold = bytes;
    } else {
      return fail(l.no, "unknown key '" + key + "'");
    }
  }
  out = std::move(t);
  return true;
}

bool load_topology_file(const std::string& path, Topology& out, std::string& err) {
  if (path.empty()) {
    out = default_topology();
    return true;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    err = path + ": is a directory, not a topology file";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    err = path + ": cannot open";
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  Topology t;
  if (!parse_topology(buf.str(), t, err)) {
    err = path + ": " + err;
    return false;
  }
  t.source = path;
  out = std::move(t);
  return true;
}

// ---- faults ------------------------------------------------------------------

void Faults::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  active_.store(false, std::memory_order_relaxed);
  spec_.clear();
  named_.clear();
  calls_.clear();
  after_set_ = false;
  after_ = 0;
  after_code_ = 0;
  ops_ = 0;
  corrupt_n_ = 0;
  corrupt_word_set_ = false;
  corrupt_word_ = 0;
  copies_ = 0;
  kernel_n_ = 0;
  kernel_code_ = 0;
  kernels_ = 0;
}

bool known_call(const std::string& name) {
  static const char* const kCalls[] = {
      // runtime
      "hxInit", "hxGetDeviceCount", "hxSetDevice", "hxGetDevice", "hxGetSubDeviceCount", "hxSetSubDevice",
      "hxDeviceSynchronize", "hxDeviceCanAccessPeer", "hxExtGetLinkTypeAndHopCount", "hxMalloc", "hxExtMallocWithFlags",
      "hxFree", "hxMallocHost", "hxFreeHost", "hxMallocManaged", "hxMallocPitch", "hxMemcpy", "hxMemcpyAsync",
      "hxMemset", "hxMemsetAsync", "hxStreamCreate", "hxStreamDestroy", "hxStreamSynchronize", "hxLaunchHostFunc",
      "hxEventCreate", "hxEventDestroy", "hxEventRecord", "hxEventSynchronize", "hxEventElapsedTime",
      "__hxPushCallConfiguration", "__hxPopCallConfiguration", "hxLaunchKernel", "hxModuleLoadData", "hxModuleUnload",
      "hxModuleGetFunction", "hxModuleLaunchKernel",
      // video and JPEG engines
      "hxVpudOpen", "hxVpudClose", "hxVpudCtrl", "hxVpudPutFrame", "hxVpudGetFrame", "hxVpueOpen", "hxVpueClose",
      "hxVpueCtrl", "hxVpuePutFrame", "hxVpueGetFrame", "hxVpuAlloc", "hxJpegDecOpen", "hxJpegDecConfig", "hxJpegDec",
      "hxJpegDecBatched", "hxJpegDecClose", "hxJpegEncOpen", "hxJpegEncConfig", "hxJpegEncPutFrame",
      "hxJpegEncGetOutput", "hxJpegEncClose",
      // system management
      "tellisInit", "tellisGetDeviceCount", "tellisGetDeviceDieCount", "tellisGetOdunaLinkInfo",
      "tellisGetOdunaLinkRemoteInfo", "tellisGetDieOdunaLinkRemoteInfo", "tellisSetCpuAffinity"};
  for (const char* c : kCalls)
    if (name == c) return true;
  // One control code of the video engine: "hxVpudCtrl.14".
  for (const char* ctrl : {"hxVpudCtrl.", "hxVpueCtrl."}) {
    const std::string prefix = ctrl;
    uint64_t code = 0;
    if (name.compare(0, prefix.size(), prefix) == 0 && parse_uint(name.substr(prefix.size()), code, 0xffff))
      return true;
  }
  return false;
}

bool Faults::parse(const std::string& spec, std::string& err) {
  clear();
  std::lock_guard<std::mutex> lk(mu_);
  std::string cleaned;
  for (char c : spec)
    if (c != ' ' && c != '\t' && c != '\n') cleaned += c;
  std::stringstream in(cleaned);
  std::string item;
  bool any = false;
  while (std::getline(in, item, ';')) {
    if (item.empty()) continue;
    std::vector<std::string> f;
    std::stringstream parts(item);
    std::string p;
    while (std::getline(parts, p, ':')) f.push_back(p);
    uint64_t n = 0, extra = 0;
    const bool has_extra = f.size() == 3;
    if (f.size() < 2 || f.size() > 3 || f[0].empty() || !parse_uint(f[1], n) || n == 0 ||
        (has_extra && !parse_uint(f[2], extra, 0x7fffffff))) {
      err = "bad fault item '" + item + "'";
      named_.clear();
      after_set_ = false;
      corrupt_n_ = kernel_n_ = 0;
      return false;
    }
    const int code = has_extra ? static_cast<int>(extra) : default_code_;
    const bool special = f[0] == "after" || f[0] == "corrupt" || f[0] == "kernel";
    // Items that could never fire are refused: a fault must fail with a code,
    // and name a call that exists.
    std::string why;
    if (f[0] != "corrupt" && code == 0)
      why = "code 0 is success, so the fault would never fire";
    else if (!special && !known_call(f[0]))
      why = "no call named '" + f[0] + "'";
    if (!why.empty()) {
      err = "fault item '" + item + "': " + why;
      named_.clear();
      after_set_ = false;
      corrupt_n_ = kernel_n_ = 0;
      return false;
    }
    if (f[0] == "after") {
      after_set_ = true;
      after_ = n;
      after_code_ = code;
    } else if (f[0] == "corrupt") {
      corrupt_n_ = n;
      corrupt_word_set_ = has_extra;
      corrupt_word_ = extra;
    } else if (f[0] == "kernel") {
      kernel_n_ = n;
      kernel_code_ = code;
    } else {
      named_.insert({f[0], Named{n, code, 0}});
    }
    any = true;
  }
  spec_ = spec;
  active_.store(any, std::memory_order_relaxed);
  return true;
}

int Faults::on_call(const char* fn) {
  if (!active()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  ++ops_;
  int code = 0;
  auto range = named_.equal_range(fn);
  if (range.first != range.second) {
    const uint64_t count = ++calls_[fn];
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.n == count) code = it->second.code;
  }
  if (!code && after_set_ && ops_ > after_) code = after_code_;
  return code;
}

bool Faults::on_copy(size_t bytes, size_t& word) {
  if (!active()) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (!corrupt_n_ || ++copies_ != corrupt_n_ || bytes == 0) return false;
  const size_t words = bytes / 4;
  if (words == 0) {
    word = 0;
  } else {
    word = corrupt_word_set_ ? static_cast<size_t>(std::min<uint64_t>(corrupt_word_, words - 1)) : words / 2;
  }
  return true;
}

int Faults::on_kernel() {
  if (!active()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  if (!kernel_n_ || ++kernels_ != kernel_n_) return 0;
  return kernel_code_;
}

}  // namespace hxcfg
