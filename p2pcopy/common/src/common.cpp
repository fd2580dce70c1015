// Driver access, device table and topology.
#include "common.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "memory.h"
#include "platform.h"

#define QV_LOG_SRC "common/src/common.cpp"

extern "C" {

int quill_fd = -1;
device_info *qv_device = nullptr;
int qv_nums = 0;
int card_id = 0;
uint32_t gpu_id = 0;
uint32_t drm_id = 0;
uint32_t oduna_qemu_env = 0;
uint32_t host_rc_snoop = 0;
int host_page_size = 0;
int doorbell_page_size = 0;
int page_size = 0x200000;
uint64_t xvm_start = 0, xvm_end = 0;
uint64_t k900_private_hidden_start = 0, k900_private_hidden_end = 0;
uint64_t mem_xtt_total = 0, mem_vis_vram_total = 0, mem_vram_total = 0;
int log_fd = 0;
// Statically initialised so that an address request outside test_init ..
// test_exit locks a valid mutex; open_quill and close_quill leave it alone.
pthread_mutex_t va_mutex = PTHREAD_MUTEX_INITIALIZER;

int total_case_number = 26;
int total_passed_count = 0;
uint64_t handle = 0;
uint8_t handle_ptr[16] = {};
uint8_t mem_ptr[16] = {};
uint64_t hw_rb_status = 0;
uint8_t mem_info_args[96] = {};
uint8_t r40_mem_info_args[144] = {};

}  // extern "C"

namespace {

// hidden_private pair of the first VM-range query of the process
quill_vm_range g_hidden_private = {0, 0};

void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" {

void qv_log(int error, const char *src, int line, const char *fmt, ...) {
  int saved = errno;
  char prefix[256];
  int n = snprintf(prefix, sizeof prefix, error ? "[%s:%d] [error] " : "[%s:%d] [info] ", src, line);
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (n > 0) write_all(log_fd, prefix, static_cast<size_t>(n) < sizeof prefix ? n : sizeof prefix - 1);
  if (m > 0) write_all(log_fd, msg, static_cast<size_t>(m) < sizeof msg ? m : sizeof msg - 1);
  write_all(log_fd, "\n", 1);
  errno = saved;
}

int quill_ioctl(int fd, unsigned long request, void *arg) {
  int ret;
  do {
    ret = qv_sys_ioctl(fd, request, arg);
  } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
  if (ret == -1 && errno == EBADF) QV_ERROR("QUILL file descriptor not valid in this process");
  return ret;
}

int open_quill(int *fd) {
  *fd = qv_sys_open(QUILL_DEVICE_PATH, O_RDWR | O_CLOEXEC);
  if (*fd < 0) {
    fprintf(stderr, "Failed to open quill\n");
    *fd = -1;
    return -1;
  }
  return 0;
}

int close_quill(int *fd) {
  if (*fd >= 0) qv_sys_close(*fd);
  *fd = -1;
  return 0;
}

int check_ioctl_version(void) {
  quill_version_args args = {};
  int ret = quill_ioctl(quill_fd, QUILL_IOC_GET_VERSION, &args);
  if (ret != 0) return ret;
  if (args.major != 1 || args.minor != 0) {
    QV_ERROR("quill ioctl version %d not compatible with KMD", args.minor);
    return -1;
  }
  return 0;
}

int get_field_value_with_path(const char *path, const char *key, uint32_t *value) {
  FILE *f = qv_sys_fopen(path, "r");
  if (!f) return -1;
  char k[256], v[256];
  size_t len = strlen(key);
  int ret = -1;
  while (fscanf(f, "%255s %255s", k, v) == 2) {
    if (strncasecmp(k, key, len) == 0) {
      char *end = nullptr;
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

int oduna_qemu_env_check(uint32_t *value) {
  FILE *f = qv_sys_fopen(QUILL_LAYOUT_PROPERTIES, "r");
  if (!f) return -1;
  static const char kKey[] = "platform_env";
  char k[256];
  int ret = -1;
  while (fscanf(f, "%255s %u", k, value) == 2) {
    if (strncasecmp(k, kKey, strlen(k)) == 0) {
      ret = 0;
      break;
    }
  }
  fclose(f);
  return ret;
}

int host_rc_snoop_support_check(uint32_t *value) {
  return get_field_value_with_path(QUILL_LAYOUT_PROPERTIES, "support_rc_snoop", value);
}

static int read_node_file(int node, const char *file, const char *fmt, void *out) {
  char path[512];
  snprintf(path, sizeof path, "%s/%d/%s", QUILL_NODES_DIR, node, file);
  FILE *f = qv_sys_fopen(path, "r");
  if (!f) {
    QV_ERROR("open %s failed", path);
    return -2;
  }
  int n = fscanf(f, fmt, out);
  fclose(f);
  return n == 1 ? 0 : -1;
}

int get_gpu_id(int node, uint32_t *gpu, char *location, char *name) {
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

int get_gpu_properties_by_node(int node, const char *key, uint32_t *value) {
  char path[512];
  snprintf(path, sizeof path, "%s/%d/properties", QUILL_NODES_DIR, node);
  return get_field_value_with_path(path, key, value);
}

int get_gpu_properties(uint32_t gpu, const char *key, uint32_t *value) {
  int node = get_node_id_by_gpu_id(gpu);
  if (node < 0) return -1;
  return get_gpu_properties_by_node(node, key, value);
}

int layout_sysfs_get_sdma_props(int index, uint32_t *engines, uint32_t *queues) {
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

int num_subdirs(const char *path, const char *prefix) {
  DIR *d = qv_sys_opendir(path);
  if (!d) return 0;
  size_t len = prefix ? strlen(prefix) : 0;
  int count = 0;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (len == 0 || strncmp(e->d_name, prefix, len) == 0) ++count;
  }
  closedir(d);
  return count;
}

static int isdigit_strend(const char *s) {
  if (!*s) return 0;
  for (; *s; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return 0;
  return 1;
}

static int link_to_node(int i, int j, const char *kind) {
  if (i < 0 || i >= qv_nums || j < 0 || j >= qv_nums) return 0;
  char dir[512];
  snprintf(dir, sizeof dir, "%s/%d/%s/", QUILL_NODES_DIR, qv_device[i].node, kind);
  DIR *d = qv_sys_opendir(dir);
  if (!d) {
    QV_ERROR("open %s failed", dir);
    return 0;
  }
  int found = 0;
  while (struct dirent *e = readdir(d)) {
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

int gpus_support_p2p(int i, int j) { return link_to_node(i, j, "indirect_links"); }
int gpus_support_qvlink(int i, int j) { return link_to_node(i, j, "direct_links"); }

static int read_mem_size(const char *loc, const char *file, uint64_t *out) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s/%s", QUILL_PCI_DEVICES_DIR, loc, file);
  FILE *f = qv_sys_fopen(path, "r");
  if (!f) {
    QV_ERROR("open %s failed", path);
    return -1;
  }
  char buf[129] = {};
  size_t n = fread(buf, 1, 128, f);
  fclose(f);
  buf[n] = '\0';
  long long kib = atoll(buf);  // the first space-separated word, in KiB
  if (kib < 0) kib = 0;
  *out = (static_cast<uint64_t>(kib) * 1024) & ~(0x200000ull - 1);
  return 0;
}

int get_memory_size_info(void) {
  if (card_id < 0 || card_id >= qv_nums || !qv_device) return -1;
  const char *loc = qv_device[card_id].location;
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

int chip_is_qvk900_series(const device_info *dev) { return dev && (dev->isa_major == 10 || dev->isa_major == 11); }

int open_drm(int minor) {
  char path[256];
  snprintf(path, sizeof path, "%s/renderD%d", QUILL_DRI_DIR, minor);
  int fd = qv_sys_open(path, O_RDWR | O_CLOEXEC);
  return fd < 0 ? -1 : fd;
}

int get_process_vmrange(quill_vm_ranges *r) {
  quill_vm_ranges_args args = {};
  args.ranges_ptr = reinterpret_cast<uint64_t>(r);
  args.num_ranges = 1;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_GET_PROCESS_VM_RANGES, &args);
  if (ret) return ret;
  auto lg = [](const char *fmt, const quill_vm_range &p) {
    qv_log(0, QV_LOG_SRC, __LINE__, fmt, (unsigned long long)p.start, (unsigned long long)p.end);
  };
  lg("wsm 0x%llx - 0x%llx", r->wsm);
  lg("private 0x%llx - 0x%llx", r->private_);
  lg("hidden_private 0x%llx - 0x%llx", r->hidden_private);
  lg("xvm 0x%llx - 0x%llx", r->xvm);
  lg("mcu 0x%llx - 0x%llx", r->mcu);
  lg("xpu 0x%llx - 0x%llx", r->xpu);
  lg("ccxvm 0x%llx - 0x%llx", r->ccxvm);
  return 0;
}

int compare_by_location(const void *a, const void *b) {
  return strcmp(static_cast<const device_info *>(a)->location, static_cast<const device_info *>(b)->location);
}

static void log_device(const char *fmt, int i, const device_info &d) {
  qv_log(0, QV_LOG_SRC, __LINE__, fmt, i, d.soc_name, d.gpu_id, d.location, d.drm_id, d.fd, d.isa_major);
}

int device_info_init(void) {
  if (xvm_start == 0 && xvm_end == 0) {
    quill_vm_ranges r = {};
    int ret = get_process_vmrange(&r);
    if (ret) {
      QV_ERROR("failed to get process vmrange: %d", ret);
      return -1;
    }
    xvm_start = r.xvm.start;
    xvm_end = r.xvm.end;
    g_hidden_private = r.hidden_private;
  }
  QV_INFO("xvm_start = 0x%llx, xvm_end = 0x%llx", (unsigned long long)xvm_start, (unsigned long long)xvm_end);

  uint32_t cpu_nodes = 0, total_nodes = 0;
  int ret = get_field_value_with_path(QUILL_LAYOUT_PROPERTIES, "num_cpu_nodes", &cpu_nodes);
  if (ret) {
    QV_ERROR("Get numa nodes error, ret:%d", ret);
    return -1;
  }
  ret = get_field_value_with_path(QUILL_LAYOUT_PROPERTIES, "num_total_nodes", &total_nodes);
  if (ret) {
    QV_ERROR("Get total nodes error, ret:%d", ret);
    return -1;
  }
  // A layout with fewer total than CPU nodes has no GPUs either.
  if (total_nodes <= cpu_nodes) return -1;
  int count = static_cast<int>(total_nodes - cpu_nodes);
  QV_INFO("Get total %d nodes, get %d qv devices.", total_nodes, count);

  device_info_exit(0);  // a table left by an earlier set-up is replaced, its render nodes closed
  qv_device = static_cast<device_info *>(calloc(static_cast<size_t>(count), sizeof(device_info)));
  if (!qv_device) return -1;
  qv_nums = count;
  for (int i = 0; i < count; ++i) qv_device[i].fd = -1;

  bool hidden_set = false;
  for (int i = 0; i < count; ++i) {
    device_info &d = qv_device[i];
    int node = static_cast<int>(cpu_nodes) + i;
    ret = get_gpu_id(node, &d.gpu_id, d.location, d.soc_name);
    if (ret) {
      QV_ERROR(" get_gpu_id failed, ret is %d", ret);
      device_info_exit(0);
      return -1;
    }
    ret = get_gpu_properties_by_node(node, "drm_render_minor", &d.drm_id);
    if (ret == 0) ret = get_gpu_properties_by_node(node, "isa_major", &d.isa_major);
    if (ret) {
      QV_ERROR("get_gpu_properties_by_node failed, ret is %d", ret);
      device_info_exit(0);
      return -1;
    }
    int fd = open_drm(static_cast<int>(d.drm_id));
    if (fd < 0) {
      QV_ERROR("[open_drm failed, fd is %d", fd);
      device_info_exit(0);
      return -1;
    }
    d.node = static_cast<uint32_t>(node);
    d.fd = fd;
    log_device("Device[%d] soc_name:%s, gpu_id: %d, location: %s, drm_id: %d, fd: %d, isa major: %d", i, d);
    if (chip_is_qvk900_series(&d)) {
      if (!hidden_set) {
        k900_private_hidden_start = g_hidden_private.start;
        k900_private_hidden_end = g_hidden_private.end;
        hidden_set = true;
        QV_INFO("k900_private_hidden_start = 0x%llx, k900_private_hidden_end = 0x%llx",
                (unsigned long long)k900_private_hidden_start, (unsigned long long)k900_private_hidden_end);
      }
      d.k900_series = 1;
    }
  }
  qsort(qv_device, static_cast<size_t>(count), sizeof(device_info), compare_by_location);
  for (int i = 0; i < count; ++i)
    log_device("After sort: Device[%d] soc_name:%s, gpu_id: %d, location: %s, drm_id: %d, fd: %d, isa major: %d", i,
               qv_device[i]);
  return 0;
}

void device_info_exit(int count) {
  if (qv_device) {
    int n = (count <= 0 || count > qv_nums) ? qv_nums : count;
    for (int i = 0; i < n; ++i) {
      // Only render nodes that were actually opened are closed.
      if (qv_device[i].fd >= 0) qv_sys_close(qv_device[i].fd);
      qv_device[i].fd = -1;
    }
    free(qv_device);
  }
  qv_device = nullptr;
  qv_nums = 0;
}

int get_drm_fd_by_gpu_id(uint32_t gpu) {
  for (int i = 0; i < qv_nums; ++i)
    if (qv_device[i].gpu_id == gpu) return qv_device[i].fd;
  return -1;
}

int get_node_id_by_gpu_id(uint32_t gpu) {
  for (int i = 0; i < qv_nums; ++i)
    if (qv_device[i].gpu_id == gpu) return static_cast<int>(qv_device[i].node);
  return -1;
}

int get_gpu_id_by_node_id(int index) {
  if (index < 0 || index >= qv_nums) return -1;
  return static_cast<int>(qv_device[index].gpu_id);
}

int hw_arch_init(void) {
  long ps = qv_sys_page_size();
  if (ps < 0) {
    QV_ERROR("getpagesize failed, invalid pagesize: %d.", static_cast<int>(ps));
    return static_cast<int>(ps);
  }
  host_page_size = static_cast<int>(ps);
  QV_INFO("host pagesize=0x%x.", host_page_size);
  doorbell_page_size = host_page_size == 4096 ? 4 * host_page_size : 2 * host_page_size;
  return 0;
}

int test_init(void) {
  int ret = oduna_qemu_env_check(&oduna_qemu_env);
  if (ret) {
    QV_ERROR("failed to get test env: %d", ret);
    return ret;
  }
  QV_INFO(oduna_qemu_env ? "case running on qemu env" : "case running on hw env");
  ret = host_rc_snoop_support_check(&host_rc_snoop);
  if (ret) {
    QV_ERROR("failed to get rc snoop supported: %d", ret);
    return ret;
  }
  QV_INFO("Host rc snoop supported = %d", host_rc_snoop);
  if (quill_fd >= 0) close_quill(&quill_fd);  // a second set-up without an exit reopens
  ret = open_quill(&quill_fd);
  if (ret) {
    QV_ERROR("failed to open quill: %d", ret);
    return -1;
  }
  ret = check_ioctl_version();
  if (ret) {
    QV_ERROR("failed to check ioctl version: %d", ret);
    close_quill(&quill_fd);
    return ret;
  }
  ret = device_info_init();
  if (ret) {
    QV_ERROR("failed to init device info: %d", ret);
    close_quill(&quill_fd);
    return ret;
  }
  const char *env = getenv("QUILL_CARD_ID");
  card_id = env ? static_cast<int>(strtoul(env, nullptr, 10)) : 0;
  if (card_id < 0 || card_id >= qv_nums) {
    QV_ERROR("card id invalidate, must be 0 ~ %d", qv_nums - 1);
    close_quill(&quill_fd);
    return -1;
  }
  gpu_id = qv_device[card_id].gpu_id;
  drm_id = qv_device[card_id].drm_id;
  QV_INFO("test init with card:%d, gpu_id:%d, drm_id:%d", card_id, gpu_id, drm_id);
  ret = hw_arch_init();
  if (ret < 0) {
    QV_ERROR("test_init hw_arch_init failed !!!");
    close_quill(&quill_fd);
    return ret;
  }
  ret = get_memory_size_info();
  if (ret) {
    QV_ERROR("get memory size info failed");
    close_quill(&quill_fd);
    return ret;
  }
  return 0;
}

void test_exit(void) {
  if (quill_fd >= 0) close_quill(&quill_fd);
  device_info_exit(0);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// GPU virtual-address allocator.
//
// `xvm_start` stays the high-water mark of the XVM aperture; ranges given back
// go to a free list (coalesced, first fit) and only move the mark back when
// they end at it. A range is only given back when it is known to be live, so a
// release out of order can never make a new buffer overlap a live one.
// ---------------------------------------------------------------------------

namespace {

// Plain growable arrays: the library links only the C library and threads.
struct VaRange {
  uint64_t va, size;
};
struct VaList {
  VaRange *v = nullptr;
  size_t n = 0, cap = 0;
  bool insert(size_t at, VaRange r) {
    if (n == cap) {
      size_t nc = cap ? cap * 2 : 16;
      VaRange *nv = static_cast<VaRange *>(realloc(v, nc * sizeof(VaRange)));
      if (!nv) return false;
      v = nv;
      cap = nc;
    }
    memmove(v + at + 1, v + at, (n - at) * sizeof(VaRange));
    v[at] = r;
    ++n;
    return true;
  }
  void erase(size_t at) {
    memmove(v + at, v + at + 1, (n - at - 1) * sizeof(VaRange));
    --n;
  }
};

VaList g_free;  // sorted by address, coalesced
VaList g_live;  // in the order taken

// 0 when the size cannot be rounded up without wrapping.
uint64_t va_round(uint64_t size) {
  if (size < VA_GRANULE) return VA_GRANULE;
  if (size > ~0ull - (VA_GRANULE - 1)) return 0;
  return (size + VA_GRANULE - 1) & ~(VA_GRANULE - 1);
}

void va_release_locked(uint64_t va, uint64_t size) {
  size_t i = 0;
  while (i < g_free.n && g_free.v[i].va < va) ++i;
  if (i > 0 && g_free.v[i - 1].va + g_free.v[i - 1].size == va) {
    --i;
    va = g_free.v[i].va;
    size += g_free.v[i].size;
    g_free.erase(i);
  }
  if (i < g_free.n && va + size == g_free.v[i].va) {
    size += g_free.v[i].size;
    g_free.erase(i);
  }
  if (va + size == xvm_start) {
    xvm_start = va;  // the top of the used part comes down
  } else if (!g_free.insert(i, VaRange{va, size})) {
    QV_ERROR("xvm va 0x%llx could not be recorded as free", (unsigned long long)va);
  }
}

}  // namespace

extern "C" {

uint64_t get_va(uint64_t size, uint32_t type) {
  if (size == 0) {
    QV_ERROR("xvm va size %lld is invalid", 0LL);
    return VA_INVALID;
  }
  if (type != XVM_APERTURE && type != HIDDEN_PRIVATE_APERTURE) {
    QV_ERROR("aperture_type %d is invalid", type);
    return VA_INVALID;
  }
  pthread_mutex_lock(&va_mutex);
  uint64_t rounded = va_round(size);
  if (rounded == 0) {
    QV_ERROR(type == XVM_APERTURE ? "XVM_APERTURE space is not enough" : "HIDDEN_PRIVATE_APERTURE space is not enough");
    pthread_mutex_unlock(&va_mutex);
    return VA_INVALID;
  }
  uint64_t va = VA_INVALID;
  if (type == XVM_APERTURE) {
    for (size_t i = 0; i < g_free.n; ++i) {
      if (g_free.v[i].size >= rounded) {
        va = g_free.v[i].va;
        g_free.v[i].va += rounded;
        g_free.v[i].size -= rounded;
        if (g_free.v[i].size == 0) g_free.erase(i);
        break;
      }
    }
    bool bumped = false;
    if (va == VA_INVALID) {
      if (xvm_start + rounded > xvm_end || xvm_start + rounded < xvm_start) {
        QV_ERROR("XVM_APERTURE space is not enough");
        pthread_mutex_unlock(&va_mutex);
        return VA_INVALID;
      }
      va = xvm_start;
      xvm_start += rounded;
      bumped = true;
    }
    if (!g_live.insert(g_live.n, VaRange{va, rounded})) {
      if (bumped) xvm_start -= rounded; else va_release_locked(va, rounded);
      pthread_mutex_unlock(&va_mutex);
      return VA_INVALID;
    }
    QV_INFO(" get XVM_APERTURE va is 0x%llx, size is 0x%llx", (unsigned long long)va, (unsigned long long)rounded);
  } else {
    if (k900_private_hidden_start + rounded > k900_private_hidden_end ||
        k900_private_hidden_start + rounded < k900_private_hidden_start) {
      QV_ERROR("HIDDEN_PRIVATE_APERTURE space is not enough");
      pthread_mutex_unlock(&va_mutex);
      return VA_INVALID;
    }
    va = k900_private_hidden_start;
    QV_INFO("get HIDDEN_PRIVATE_APERTURE va is 0x%llx, size is 0x%llx", (unsigned long long)va,
            (unsigned long long)rounded);
  }
  pthread_mutex_unlock(&va_mutex);
  return va;
}

void put_va(uint64_t size, uint32_t type) {
  if (size == 0) {
    QV_ERROR("xvm va size %lld is invalid", 0LL);
    return;
  }
  if (type != XVM_APERTURE) {
    QV_ERROR("aperture_type %d is invalid", type);
    return;
  }
  pthread_mutex_lock(&va_mutex);
  // Without an address only the range taken last can be named: it is given
  // back when its size matches; anything else is refused rather than guessed.
  uint64_t rounded = va_round(size);
  if (g_live.n > 0 && g_live.v[g_live.n - 1].size == rounded) {
    VaRange r = g_live.v[g_live.n - 1];
    g_live.erase(g_live.n - 1);
    va_release_locked(r.va, r.size);
  } else {
    QV_ERROR("xvm va size 0x%llx is not the last range taken", (unsigned long long)rounded);
  }
  pthread_mutex_unlock(&va_mutex);
}

int put_va_at(uint64_t va, uint64_t size, uint32_t type) {
  if (type != XVM_APERTURE || size == 0 || va == VA_INVALID) return -1;
  pthread_mutex_lock(&va_mutex);
  uint64_t rounded = va_round(size);
  int ret = -1;
  for (size_t i = g_live.n; i-- > 0;) {
    if (g_live.v[i].va == va && g_live.v[i].size == rounded) {
      g_live.erase(i);
      va_release_locked(va, rounded);
      ret = 0;
      break;
    }
  }
  if (ret) QV_ERROR("xvm va 0x%llx size 0x%llx was not taken", (unsigned long long)va, (unsigned long long)rounded);
  pthread_mutex_unlock(&va_mutex);
  return ret;
}

void va_allocator_reset(void) {
  pthread_mutex_lock(&va_mutex);
  free(g_free.v);
  free(g_live.v);
  g_free = VaList{};
  g_live = VaList{};
  pthread_mutex_unlock(&va_mutex);
}

}  // extern "C"
