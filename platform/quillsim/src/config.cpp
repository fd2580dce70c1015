// quillsim configuration: the built-in topology and the configuration file.
#include "internal.h"

namespace quillsim {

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

static uint64_t parse_u64(const std::string& v) { return std::stoull(v, nullptr, 0); }

static std::vector<uint32_t> parse_list(const std::string& v) {
  std::vector<uint32_t> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(static_cast<uint32_t>(parse_u64(item)));
  return out;
}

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
    auto bad = [&](const std::string& why) {
      return std::runtime_error("quillsim: " + path + ":" + std::to_string(lineno) + ": " + why);
    };
    try {
      if (key == "gpu") {
        GpuDesc g;
        std::string kv;
        while (ls >> kv) {
          auto eq = kv.find('=');
          if (eq == std::string::npos) throw bad("expected key=value, got " + kv);
          std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
          if (k == "gpu_id")
            g.gpu_id = static_cast<uint32_t>(parse_u64(v));
          else if (k == "location")
            g.location = v;
          else if (k == "name")
            g.name = v;
          else if (k == "minor")
            g.drm_minor = static_cast<uint32_t>(parse_u64(v));
          else if (k == "isa")
            g.isa_major = static_cast<uint32_t>(parse_u64(v));
          else if (k == "engines")
            g.sdma_engines = static_cast<uint32_t>(parse_u64(v));
          else if (k == "queues")
            g.sdma_queues_per_engine = static_cast<uint32_t>(parse_u64(v));
          else if (k == "vram_mib")
            g.vram_bytes = parse_u64(v) << 20;
          else if (k == "direct")
            g.direct_links = parse_list(v);
          else if (k == "indirect")
            g.indirect_links = parse_list(v);
          else
            throw bad("unknown gpu key " + k);
        }
        if (g.location.empty()) throw bad("gpu without location");
        c.topo.gpus.push_back(g);
        continue;
      }
      std::string v;
      if (!(ls >> v)) throw bad("missing value for " + key);
      if (key == "cpu_nodes")
        c.topo.num_cpu_nodes = static_cast<uint32_t>(parse_u64(v));
      else if (key == "platform_env")
        c.topo.platform_env = static_cast<uint32_t>(parse_u64(v));
      else if (key == "support_rc_snoop")
        c.topo.support_rc_snoop = static_cast<uint32_t>(parse_u64(v));
      else if (key == "page_size")
        c.topo.page_size = static_cast<long>(parse_u64(v));
      else if (key == "root_user")
        c.topo.root_user = parse_u64(v) != 0;
      else if (key == "timeout_scale")
        c.timeout_scale = std::stod(v);
      else if (key == "root_dir")
        c.root_dir = v;
      else if (key == "shared_dir")
        c.shared_dir = v;
      else
        throw bad("unknown key " + key);
    } catch (const std::invalid_argument&) {
      throw bad("not a number");
    } catch (const std::out_of_range&) {
      throw bad("number out of range");
    }
  }
  if (c.topo.gpus.empty()) throw std::runtime_error("quillsim: " + path + ": no gpu line");
  return c;
}

Config config_from_env() {
  const char* p = getenv("QUILLSIM_CONFIG");
  if (p && *p) return load_config(p);
  Config c;
  c.topo = two_gpus();
  return c;
}

}  // namespace quillsim
