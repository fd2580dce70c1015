// The driver's sysfs tree as the library reads it: properties files, node
// files, link directories and the PCI memory-size files. Part of the common
// layer: its log lines carry the layer's source name.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common.h"
#include "platform.h"

#define QV_LOG_SRC "common/src/common.cpp"

extern "C" {

// Reads whitespace-separated key and value words. key is compared case-insensitively with the
// start of each file word, so the first word beginning with it decides, and the search stops there
// even when its value fails to parse. Returns 0 only for a full decimal value read without a range
// error; otherwise returns -1 and leaves *value unchanged.
int get_field_value_with_path(const char* path, const char* key, uint32_t* value) {
  FILE* f = qv_sys_fopen(path, "r");
  if (!f) return -1;
  char k[256], v[256];
  size_t len = strlen(key);
  int ret = -1;
  while (fscanf(f, "%255s %255s", k, v) == 2) {
    if (strncasecmp(k, key, len) == 0) {
      char* end = nullptr;
      errno = 0;
      unsigned long x = strtoul(v, &end, 10);
      if (end != v && *end == '\0' && errno == 0) {
        *value = static_cast<uint32_t>(x);
        ret = 0;
      }
      break;
    }
  }
  fclose(f);
  return ret;
}

int oduna_qemu_env_check(uint32_t* value) {
  FILE* f = qv_sys_fopen(QUILL_LAYOUT_PROPERTIES, "r");
  if (!f) return -1;
  static const char kKey[] = "platform_env";
  char k[256];
  int ret = -1;
  // Each pair read overwrites *value. The compare uses the length of the file's word, so a word
  // that matches the start of platform_env counts as a match.
  while (fscanf(f, "%255s %u", k, value) == 2) {
    if (strncasecmp(k, kKey, strlen(k)) == 0) {
      ret = 0;
      break;
    }
  }
  fclose(f);
  return ret;
}

int host_rc_snoop_support_check(uint32_t* value) {
  return get_field_value_with_path(QUILL_LAYOUT_PROPERTIES, "support_rc_snoop", value);
}

// -2 means the file could not be opened and -1 that it held no value matching fmt; get_gpu_id
// tells the two apart.
static int read_node_file(int node, const char* file, const char* fmt, void* out) {
  char path[512];
  snprintf(path, sizeof path, "%s/%d/%s", QUILL_NODES_DIR, node, file);
  FILE* f = qv_sys_fopen(path, "r");
  if (!f) {
    QV_ERROR("open %s failed", path);
    return -2;
  }
  int n = fscanf(f, fmt, out);
  fclose(f);
  return n == 1 ? 0 : -1;
}

// An open failure ends the call at once. A value that fails to parse still lets the other files be
// read, and the call then returns -1. location needs 128 bytes and name 16, as the format widths
// require.
int get_gpu_id(int node, uint32_t* gpu, char* location, char* name) {
  int ret = 0;
  int r = read_node_file(node, "gpu_id", "%u", gpu);
  if (r == -2) return -1;
  if (r) ret = -1;
  r = read_node_file(node, "location", "%127s", location);
  if (r == -2) return -1;
  if (r) ret = -1;
  r = read_node_file(node, "name", "%15s", name);
  if (r == -2) return -1;
  if (r) ret = -1;
  return ret;
}

int get_gpu_properties_by_node(int node, const char* key, uint32_t* value) {
  char path[512];
  snprintf(path, sizeof path, "%s/%d/properties", QUILL_NODES_DIR, node);
  return get_field_value_with_path(path, key, value);
}

int get_gpu_properties(uint32_t gpu, const char* key, uint32_t* value) {
  int node = get_node_id_by_gpu_id(gpu);
  if (node < 0) return -1;
  return get_gpu_properties_by_node(node, key, value);
}

// index is a node id; it is mapped to a GPU id, which get_gpu_properties maps back to a node.
int layout_sysfs_get_sdma_props(int index, uint32_t* engines, uint32_t* queues) {
  int gpu = get_gpu_id_by_node_id(index);
  if (gpu == -1) return -1;
  int ret = get_gpu_properties(static_cast<uint32_t>(gpu), "num_sdma_engines", engines);
  if (ret) {
    QV_ERROR("get num_sdma_engines properties error");
    return ret;
  }
  ret = get_gpu_properties(static_cast<uint32_t>(gpu), "num_sdma_queues_per_engine", queues);
  if (ret) {
    QV_ERROR("get num_sdma_queues_per_engine properties error");
    return ret;
  }
  return 0;
}

// Counts every entry whose name starts with prefix, not only directories; a null or empty prefix
// counts all entries. Returns 0 when the directory cannot be opened.
int num_subdirs(const char* path, const char* prefix) {
  DIR* d = qv_sys_opendir(path);
  if (!d) return 0;
  size_t len = prefix ? strlen(prefix) : 0;
  int count = 0;
  while (struct dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (len == 0 || strncmp(e->d_name, prefix, len) == 0) ++count;
  }
  closedir(d);
  return count;
}

static int isdigit_strend(const char* s) {
  // True only for a non-empty string of digits, the form of the numbered link directories.
  if (!*s) return 0;
  for (; *s; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return 0;
  return 1;
}

static int link_to_node(int i, int j, const char* kind) {
  // i and j index qv_device; their node numbers name the directory and give the value the to
  // property is compared with.
  if (i < 0 || i >= qv_nums || j < 0 || j >= qv_nums) return 0;
  char dir[512];
  snprintf(dir, sizeof dir, "%s/%d/%s/", QUILL_NODES_DIR, qv_device[i].node, kind);
  DIR* d = qv_sys_opendir(dir);
  if (!d) {
    QV_ERROR("open %s failed", dir);
    return 0;
  }
  int found = 0;
  while (struct dirent* e = readdir(d)) {
    // Only numbered directories are read, and a link whose properties have no readable to is
    // passed over.
    if (e->d_type != DT_DIR || !isdigit_strend(e->d_name)) continue;
    char props[1024];
    snprintf(props, sizeof props, "%s%s/properties", dir, e->d_name);
    uint32_t to = 0;
    if (get_field_value_with_path(props, "to", &to) != 0) continue;
    if (to == qv_device[j].node) {
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

// Both return 1 only when some link of that kind from i's node has a to property equal to j's
// node.
int gpus_support_p2p(int i, int j) { return link_to_node(i, j, "indirect_links"); }
int gpus_support_qvlink(int i, int j) { return link_to_node(i, j, "direct_links"); }

static int read_mem_size(const char* loc, const char* file, uint64_t* out) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s/%s", QUILL_PCI_DEVICES_DIR, loc, file);
  FILE* f = qv_sys_fopen(path, "r");
  if (!f) {
    QV_ERROR("open %s failed", path);
    return -1;
  }
  char buf[129] = {};
  size_t n = fread(buf, 1, 128, f);
  fclose(f);
  buf[n] = '\0';
  long long kib = atoll(buf);  // the first space-separated word, in KiB
  // A negative reading becomes 0, which the zero checks in get_memory_size_info reject.
  if (kib < 0) kib = 0;
  *out = (static_cast<uint64_t>(kib) * 1024) & ~(0x200000ull - 1);
  return 0;
}

// Fills the three size globals from the card's PCI directory. Each must be nonzero after rounding,
// so a size under 2 MiB fails the call.
int get_memory_size_info(void) {
  if (card_id < 0 || card_id >= qv_nums || !qv_device) return -1;
  const char* loc = qv_device[card_id].location;
  if (read_mem_size(loc, "mem_info_xtt_total", &mem_xtt_total)) return -1;
  if (read_mem_size(loc, "mem_vis_vram_total", &mem_vis_vram_total)) return -1;
  if (read_mem_size(loc, "mem_vram_total", &mem_vram_total)) return -1;
  QV_INFO("mem_xtt_total %llu MB", (unsigned long long)(mem_xtt_total >> 20));
  QV_INFO("mem_vis_vram_total %llu MB", (unsigned long long)(mem_vis_vram_total >> 20));
  QV_INFO("mem_vram_total %llu MB", (unsigned long long)(mem_vram_total >> 20));
  if (!mem_xtt_total || !mem_vis_vram_total || !mem_vram_total) {
    QV_ERROR("[ERROR] invalid memory size: %llu!", (unsigned long long)mem_xtt_total);
    return -1;
  }
  return 0;
}

}  // extern "C"
