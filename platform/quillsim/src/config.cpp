// quillsim configuration: the built-in topology, the configuration file and
// the limits a configuration must keep.
#include <regex>
#include <span>

#include "internal.h"

namespace quillsim {

// Gpu b starts as a copy of a, so it shares a's name, ISA, engine counts and memory size. Layout
// node of gpus[i] is num_cpu_nodes + i, so with one CPU node a is node 1 and b is node 2, and each
// GPU links to the other both directly and indirectly.
Topology two_gpus(uint64_t vram_bytes) {
  Topology t;
  t.num_cpu_nodes = 1;
  GpuDesc a;
  a.gpu_id = 1001;
  a.location = "0000:09:00.0";
  a.drm_minor = 128;
  a.vram_bytes = vram_bytes;
  a.direct_links = {2};
  a.indirect_links = {2};
  GpuDesc b = a;
  b.gpu_id = 1002;
  b.location = "0000:0a:00.0";
  b.drm_minor = 129;
  b.direct_links = {1};
  b.indirect_links = {1};
  t.gpus = {a, b};
  return t;
}

namespace {

// The file parser refuses larger values already in number(); check_gpu applies the same limits to
// a Config built in code. Zero engines or queues are not refused.
constexpr uint32_t kMaxEngines = 64, kMaxQueuesPerEngine = 1024;

// A configuration the driver cannot hold: the message names the setting.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "domain:bus:device.function" in hexadecimal: the location names a directory.
bool pci_address(const std::string& s) {
  // regex_match must match the whole string: four, two and two hexadecimal digits, then a function
  // digit 0 to 7. Static, so the pattern is compiled once.
  static const std::regex re("[0-9a-fA-F]{4}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\.[0-7]");
  return std::regex_match(s, re);
}

bool scale_in_range(double s) { return std::isfinite(s) && s >= kMinTimeoutScale && s <= kMaxTimeoutScale; }

// Only the limits of a single GPU are checked here; clashes with other GPUs are checked in
// check_distinct.
void check_gpu(const GpuDesc& g) {
  std::string who = "gpu " + std::to_string(g.gpu_id) + ": ";
  if (!pci_address(g.location))
    throw Refused(who + "location '" + g.location + "' is not a PCI address like 0000:09:00.0");
  if (g.vram_bytes == 0 || g.vram_bytes > kMaxGpuBytes) throw Refused(who + "memory must be 1 byte to 1 TiB");
  if (g.sdma_engines > kMaxEngines) throw Refused(who + "at most " + std::to_string(kMaxEngines) + " engines");
  if (g.sdma_queues_per_engine > kMaxQueuesPerEngine)
    throw Refused(who + "at most " + std::to_string(kMaxQueuesPerEngine) + " queues per engine");
}

// Render nodes, sysfs directories and requests find a GPU by its minor, its
// location or its id: a GPU may share none of them with an earlier one.
void check_distinct(const GpuDesc& g, std::span<const GpuDesc> earlier) {
  // Only the first clash is reported, tested in the order id, render minor, location.
  std::string who = "gpu " + std::to_string(g.gpu_id) + ": ";
  for (const GpuDesc& e : earlier) {
    std::string held = " is gpu " + std::to_string(e.gpu_id) + "'s already";
    if (g.gpu_id == e.gpu_id) throw Refused(who + "gpu_id " + std::to_string(g.gpu_id) + held);
    if (g.drm_minor == e.drm_minor) throw Refused(who + "render minor " + std::to_string(g.drm_minor) + held);
    if (g.location == e.location) throw Refused(who + "location " + g.location + held);
  }
}

// Shared by load_config and Simulator::Impl::validate, so a file and a Config built in code meet
// the same limits.
void check_topology(const Config& c) {
  const Topology& t = c.topo;
  if (t.gpus.empty()) throw Refused("a topology needs at least one GPU");
  if (t.host > kMaxHost) throw Refused("host must be 0 to " + std::to_string(kMaxHost));
  if (t.gpus.size() > kMaxGpus) throw Refused("at most " + std::to_string(kMaxGpus) + " GPUs");
  // The GPU count is checked first; the CPU nodes may then take only the nodes the GPUs leave.
  if (t.num_cpu_nodes > kMaxNodes - t.gpus.size())
    throw Refused("cpu_nodes " + std::to_string(t.num_cpu_nodes) + " and " + std::to_string(t.gpus.size()) +
                  " GPUs exceed the layout's " + std::to_string(kMaxNodes) + " nodes");
  // For example, 8192 passes, while 6144 and 0 are refused.
  if (t.page_size <= 0 || t.page_size % 4096) throw Refused("page size must be a multiple of 4096");
  for (size_t i = 0; i < t.gpus.size(); ++i) {
    check_gpu(t.gpus[i]);
    // The span covers only the i GPUs before this one, so each pair is compared once.
    check_distinct(t.gpus[i], std::span<const GpuDesc>(t.gpus.data(), i));
  }
  if (!scale_in_range(c.timeout_scale)) throw Refused("timeout_scale must be a finite number from 0.0001 to 1000");
  auto known = [&](uint32_t id) {
    for (const GpuDesc& g : t.gpus)
      if (g.gpu_id == id) return true;
    return false;
  };
  for (auto& [id, bytes] : c.budgets)
    if (!known(id)) throw Refused("budget for unknown gpu " + std::to_string(id));
  for (uint32_t id : c.corrupt_gpus)
    if (!known(id)) throw Refused("corrupt names unknown gpu " + std::to_string(id));
  for (uint32_t id : c.stalled_gpus)
    if (!known(id)) throw Refused("stall names unknown gpu " + std::to_string(id));
}

// Unsigned number in decimal or 0x hexadecimal, whole word, at most max.
uint64_t number(const std::string& v, uint64_t max = UINT64_MAX) {
  // stoull would skip leading spaces and accept a sign (it turns "-1" into a huge value), so these
  // are refused before it runs. Base 0 reads "0x10" as 16 and a leading 0 as octal ("010" is 8).
  if (v.empty() || v[0] == '-' || v[0] == '+' || isspace(static_cast<unsigned char>(v[0])))
    throw Refused("'" + v + "' is not a number");
  size_t used = 0;
  uint64_t n = 0;
  try {
    n = std::stoull(v, &used, 0);
  } catch (const std::exception&) {
    throw Refused("'" + v + "' is not a number");
  }
  // Refuses trailing text such as "12abc", which stoull would stop before.
  if (used != v.size()) throw Refused("'" + v + "' is not a number");
  if (n > max) throw Refused(v + " is above " + std::to_string(max));
  return n;
}

// A size with an optional K, M, G or T suffix.
uint64_t size_value(const std::string& v) {
  // K, M, G and T give shifts of 10, 20, 30 and 40, in either case. The limit UINT64_MAX >> shift
  // keeps the shift from losing bits. For example "4G" gives 4 << 30 = 4294967296. A suffix alone
  // leaves an empty number, which is refused.
  static const std::string units = "KMGT";
  size_t u = v.empty() ? std::string::npos : units.find(static_cast<char>(toupper(v.back())));
  if (u == std::string::npos) return number(v);
  unsigned shift = 10 * static_cast<unsigned>(u + 1);
  return number(v.substr(0, v.size() - 1), UINT64_MAX >> shift) << shift;
}

double scale_value(const std::string& v) {
  size_t used = 0;
  double d = 0;
  try {
    // stod skips leading spaces; the used count below refuses anything left after the number.
    d = std::stod(v, &used);
  } catch (const std::exception&) {
    throw Refused("'" + v + "' is not a number");
  }
  if (used != v.size() || !scale_in_range(d))
    throw Refused("timeout_scale must be a finite number from 0.0001 to 1000, not " + v);
  return d;
}

// Items are split on commas, and empty items are skipped, so "1,,2," gives {1, 2}. Each node must
// be below kMaxNodes.
std::vector<uint32_t> node_list(const std::string& v) {
  std::vector<uint32_t> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(static_cast<uint32_t>(number(item, kMaxNodes - 1)));
  return out;
}

// The names are those Simulator::request_name gives each code. "any" maps to 0, which a
// RequestFault matches against every request.
unsigned long request_code(const std::string& name) {
  static const unsigned long codes[] = {
      QUILL_IOC_GET_VERSION,           QUILL_IOC_CREATE_QUEUE,     QUILL_IOC_DESTROY_QUEUE,   QUILL_IOC_CREATE_EVENT,
      QUILL_IOC_DESTROY_EVENT,         QUILL_IOC_SET_EVENT,        QUILL_IOC_RESET_EVENT,     QUILL_IOC_WAIT_EVENTS,
      QUILL_IOC_GET_PROCESS_VM_RANGES, QUILL_IOC_ALLOC_GPU_MEMORY, QUILL_IOC_FREE_GPU_MEMORY, QUILL_IOC_MAP_GPU_MEMORY,
      QUILL_IOC_UNMAP_GPU_MEMORY,      QUILL_IOC_VA_TO_PA,         QUILL_IOC_SET_SDMA_WPTR,   QUILL_IOC_TRIGGER_INT,
      QUILL_IOC_IMPORT_SHMEM,          QUILL_IOC_EXPORT_SHMEM,     QUILL_IOC_SUBMIT_PACKET};
  if (name == "any") return 0;
  for (unsigned long c : codes)
    if (name == Simulator::request_name(c)) return c;
  throw Refused("unknown request " + name + " (a name such as ALLOC_GPU_MEMORY, or any)");
}

// Accepts a name from the table, or a number from 1 to 4095.
int errno_value(const std::string& v) {
  static const std::pair<const char*, int> names[] = {{"EPERM", EPERM},   {"ENOENT", ENOENT},      {"EINTR", EINTR},
                                                      {"EIO", EIO},       {"EBADF", EBADF},        {"EAGAIN", EAGAIN},
                                                      {"ENOMEM", ENOMEM}, {"EFAULT", EFAULT},      {"EBUSY", EBUSY},
                                                      {"ENODEV", ENODEV}, {"EINVAL", EINVAL},      {"ENOTTY", ENOTTY},
                                                      {"ENOSPC", ENOSPC}, {"ETIMEDOUT", ETIMEDOUT}};
  for (auto& [name, value] : names)
    if (v == name) return value;
  int e = static_cast<int>(number(v, 4095));
  if (e == 0) throw Refused("errno 0 is no failure");
  return e;
}

// Keys may come in any order, and a repeated key overwrites the earlier one. Distinctness is left
// to the caller, which holds the earlier GPUs.
GpuDesc gpu_line(std::istringstream& ls) {
  GpuDesc g;
  std::string kv;
  while (ls >> kv) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) throw Refused("expected key=value, got " + kv);
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    // vram_mib is limited to kMaxGpuBytes >> 20, so the << 20 below stays within kMaxGpuBytes.
    if (k == "gpu_id")
      g.gpu_id = static_cast<uint32_t>(number(v, UINT32_MAX));
    else if (k == "location")
      g.location = v;
    else if (k == "name")
      g.name = v;
    else if (k == "minor")
      g.drm_minor = static_cast<uint32_t>(number(v, UINT32_MAX));
    else if (k == "isa")
      g.isa_major = static_cast<uint32_t>(number(v, UINT32_MAX));
    else if (k == "engines")
      g.sdma_engines = static_cast<uint32_t>(number(v, kMaxEngines));
    else if (k == "queues")
      g.sdma_queues_per_engine = static_cast<uint32_t>(number(v, kMaxQueuesPerEngine));
    else if (k == "vram_mib")
      g.vram_bytes = number(v, kMaxGpuBytes >> 20) << 20;
    else if (k == "direct")
      g.direct_links = node_list(v);
    else if (k == "indirect")
      g.indirect_links = node_list(v);
    else if (k == "remote_base")
      g.remote_base = number(v);
    else
      throw Refused("unknown gpu key " + k);
  }
  if (g.location.empty()) throw Refused("gpu without location");
  check_gpu(g);
  return g;
}

// One "key value..." line other than a gpu line.
void setting(Config& c, const std::string& key, std::istringstream& ls) {
  std::vector<std::string> v;
  for (std::string w; ls >> w;) v.push_back(w);
  // The value count is checked before the key is recognised, so "foo a b" reports that foo takes 1
  // value instead of naming an unknown key.
  size_t want = key == "budget" || key == "fail" ? (key == "fail" ? 3 : 2) : 1;
  if (v.size() != want) throw Refused(key + " takes " + std::to_string(want) + " value(s)");
  // Whether the GPUs named by corrupt, stall and budget exist is checked only in check_topology,
  // since their gpu lines may come later in the file. A repeated corrupt or stall collapses in its
  // set, and a later budget for the same GPU replaces the earlier one.
  if (key == "host")
    c.topo.host = static_cast<uint32_t>(number(v[0], kMaxHost));
  else if (key == "cpu_nodes")
    c.topo.num_cpu_nodes = static_cast<uint32_t>(number(v[0], kMaxNodes - 1));
  else if (key == "platform_env")
    c.topo.platform_env = static_cast<uint32_t>(number(v[0], UINT32_MAX));
  else if (key == "support_rc_snoop")
    c.topo.support_rc_snoop = static_cast<uint32_t>(number(v[0], UINT32_MAX));
  else if (key == "page_size")
    c.topo.page_size = static_cast<long>(number(v[0], 1ull << 30));
  else if (key == "root_user")
    c.topo.root_user = number(v[0], 1) != 0;
  else if (key == "timeout_scale")
    c.timeout_scale = scale_value(v[0]);
  else if (key == "root_dir")
    c.root_dir = v[0];
  else if (key == "shared_dir")
    c.shared_dir = v[0];
  else if (key == "queue_timeouts")
    c.queue_timeouts = number(v[0], 1) != 0;
  else if (key == "corrupt")
    c.corrupt_gpus.insert(static_cast<uint32_t>(number(v[0], UINT32_MAX)));
  else if (key == "stall")
    c.stalled_gpus.insert(static_cast<uint32_t>(number(v[0], UINT32_MAX)));
  else if (key == "budget")
    c.budgets[static_cast<uint32_t>(number(v[0], UINT32_MAX))] = size_value(v[1]);
  else if (key == "fail") {
    RequestFault f;
    f.code = request_code(v[0]);
    f.nth = static_cast<unsigned>(number(v[1], UINT32_MAX));
    // nth counts from 1 (1 is the first matching request), so 0 could never match.
    if (f.nth == 0) throw Refused("fail counts requests from 1");
    f.err = errno_value(v[2]);
    c.request_faults.push_back(f);
  } else
    throw Refused("unknown key " + key);
}

}  // namespace

// Text from '#' on is cut off and blank lines are skipped. A Refused from a line becomes a
// runtime_error naming path:line.
Config load_config(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("quillsim: cannot read config " + path);
  Config c;
  std::string line;
  int lineno = 0;
  while (std::getline(f, line)) {
    ++lineno;
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key)) continue;
    try {
      if (key == "gpu") {
        GpuDesc g = gpu_line(ls);
        // Compared only with the GPUs of earlier lines; the first GPU that clashes is the one
        // whose line is named.
        check_distinct(g, c.topo.gpus);
        c.topo.gpus.push_back(std::move(g));
        // Checked after the push, so the error names the line of the first GPU over the limit.
        if (c.topo.gpus.size() > kMaxGpus) throw Refused("at most " + std::to_string(kMaxGpus) + " GPUs");
      } else {
        setting(c, key, ls);
      }
    } catch (const Refused& e) {
      throw std::runtime_error("quillsim: " + path + ":" + std::to_string(lineno) + ": " + e.what());
    }
  }
  // Reported here with the file name, ahead of check_topology's message without it.
  if (c.topo.gpus.empty()) throw std::runtime_error("quillsim: " + path + ": no gpu line");
  try {
    check_topology(c);  // what only the whole file shows (node count, GPUs named by faults)
  } catch (const Refused& e) {
    throw std::runtime_error("quillsim: " + path + ": " + e.what());
  }
  return c;
}

Config config_from_env() {
  const char* p = getenv("QUILLSIM_CONFIG");
  // An empty QUILLSIM_CONFIG counts as unset.
  if (p && *p) return load_config(p);
  Config c;
  c.topo = two_gpus();
  return c;
}

// The same checks for a Config handed in directly. The message has no file or line.
void Simulator::Impl::validate() {
  try {
    check_topology(cfg);
  } catch (const Refused& e) {
    throw std::runtime_error(std::string("quillsim: ") + e.what());
  }
}

}  // namespace quillsim
