// Driver access, device table and set-up (the sysfs readers are in sysfs.cpp,
// the address allocator in va-alloc.cpp).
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

// Source name that QV_INFO and QV_ERROR put in this file's log lines.
#define QV_LOG_SRC "common/src/common.cpp"

extern "C" {

// -1 means no driver connection is open; open_quill and close_quill set it back to -1 whenever it
// is closed.
int quill_fd = -1;
// Allocated by device_info_init and freed by device_info_exit; qv_nums is 0 whenever this is null.
device_info* qv_device = nullptr;
int qv_nums = 0;
int card_id = 0;
uint32_t gpu_id = 0;
uint32_t drm_id = 0;
uint32_t oduna_qemu_env = 0;
uint32_t host_rc_snoop = 0;
int host_page_size = 0;
int doorbell_page_size = 0;
int page_size = 0x200000;
// Both zero means the VM ranges have not been queried yet; device_info_init tests exactly that.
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

// Loops past partial writes and EINTR, and stops without a report on any other error, since
// logging has no place to report its own failure.
void write_all(int fd, const char* p, size_t n) {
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

// QUILL_CARD_ID as a card index: the whole text a decimal number that fits
// an int (blanks before it, as strtoul takes them); anything else, "1abc"
// or 4294967297 that would wrap to card 1, is -1, which the card check
// refuses.
int card_from_env(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  // errno is cleared before the call so ERANGE can come only from it. strtoul negates a leading
  // minus sign, so "-1" becomes ULONG_MAX and is refused by the upper bound.
  if (end == text || *end || errno == ERANGE || v > 0x7fffffffu) {
    QV_ERROR("QUILL_CARD_ID '%s' is not a card index", text);
    return -1;
  }
  return static_cast<int>(v);
}

}  // namespace

extern "C" {

void qv_log(int error, const char* src, int line, const char* fmt, ...) {
  // errno is restored at the end, so a caller that logs before reading errno still sees the
  // original value.
  int saved = errno;
  char prefix[256];
  int n = snprintf(prefix, sizeof prefix, error ? "[%s:%d] [error] " : "[%s:%d] [info] ", src, line);
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  int m = vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // Each length is clamped to what snprintf actually stored, so a 1500-character message writes
  // 1023 bytes.
  if (n > 0) write_all(log_fd, prefix, static_cast<size_t>(n) < sizeof prefix ? n : sizeof prefix - 1);
  if (m > 0) write_all(log_fd, msg, static_cast<size_t>(m) < sizeof msg ? m : sizeof msg - 1);
  write_all(log_fd, "\n", 1);
  errno = saved;
}

int quill_ioctl(int fd, unsigned long request, void* arg) {
  int ret;
  do {
    ret = qv_sys_ioctl(fd, request, arg);
  } while (ret == -1 && (errno == EINTR || errno == EAGAIN));
  if (ret == -1 && errno == EBADF) QV_ERROR("QUILL file descriptor not valid in this process");
  return ret;
}

int open_quill(int* fd) {
  *fd = qv_sys_open(QUILL_DEVICE_PATH, O_RDWR | O_CLOEXEC);
  if (*fd < 0) {
    fprintf(stderr, "Failed to open quill\n");
    *fd = -1;
    return -1;
  }
  return 0;
}

int close_quill(int* fd) {
  // Closing twice is harmless, because the descriptor is then already -1; the result is always 0.
  if (*fd >= 0) qv_sys_close(*fd);
  *fd = -1;
  return 0;
}

int check_ioctl_version(void) {
  quill_version_args args = {};
  int ret = quill_ioctl(quill_fd, QUILL_IOC_GET_VERSION, &args);
  if (ret != 0) return ret;
  // Only version 1.0 exactly is accepted.
  if (args.major != 1 || args.minor != 0) {
    QV_ERROR("quill ioctl version %d not compatible with KMD", args.minor);
    return -1;
  }
  return 0;
}

int chip_is_qvk900_series(const device_info* dev) { return dev && (dev->isa_major == 10 || dev->isa_major == 11); }

int open_drm(int minor) {
  char path[256];
  // For example, minor 128 gives "/dev/dri/renderD128".
  snprintf(path, sizeof path, "%s/renderD%d", QUILL_DRI_DIR, minor);
  int fd = qv_sys_open(path, O_RDWR | O_CLOEXEC);
  return fd < 0 ? -1 : fd;
}

int get_process_vmrange(quill_vm_ranges* r) {
  quill_vm_ranges_args args = {};
  // The driver receives the buffer address as an integer and fills one range set.
  args.ranges_ptr = reinterpret_cast<uint64_t>(r);
  args.num_ranges = 1;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_GET_PROCESS_VM_RANGES, &args);
  if (ret) return ret;
  auto lg = [](const char* fmt, const quill_vm_range& p) {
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

int compare_by_location(const void* a, const void* b) {
  return strcmp(static_cast<const device_info*>(a)->location, static_cast<const device_info*>(b)->location);
}

static void log_device(const char* fmt, int i, const device_info& d) {
  qv_log(0, QV_LOG_SRC, __LINE__, fmt, i, d.soc_name, d.gpu_id, d.location, d.drm_id, d.fd, d.isa_major);
}

int device_info_init(void) {
  // The ranges are queried only once per process; later set-ups reuse the xvm and hidden_private
  // values from the first query.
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
  // For example, 2 CPU nodes and 10 total nodes give 8 devices at nodes 2 to 9.
  int count = static_cast<int>(total_nodes - cpu_nodes);
  QV_INFO("Get total %d nodes, get %d qv devices.", total_nodes, count);

  device_info_exit(0);  // a table left by an earlier set-up is replaced, its render nodes closed
  qv_device = static_cast<device_info*>(calloc(static_cast<size_t>(count), sizeof(device_info)));
  if (!qv_device) return -1;
  qv_nums = count;
  // Descriptors are set to -1 before any is opened, because calloc's 0 is a valid descriptor, and
  // device_info_exit on a half-filled table must close only opened render nodes.
  for (int i = 0; i < count; ++i) qv_device[i].fd = -1;

  bool hidden_set = false;
  for (int i = 0; i < count; ++i) {
    device_info& d = qv_device[i];
    int node = static_cast<int>(cpu_nodes) + i;
    ret = get_gpu_id(node, &d.gpu_id, d.location, d.soc_name);
    if (ret) {
      QV_ERROR(" get_gpu_id failed, ret is %d", ret);
      // On any failure the whole table is freed and the render nodes already opened are closed.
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
      // The hidden range comes from the process-wide query, so it is copied once, at the first
      // K900-series device.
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
  // After sorting, a card index is a position in strcmp order of the location strings, not the
  // layout node order.
  qsort(qv_device, static_cast<size_t>(count), sizeof(device_info), compare_by_location);
  for (int i = 0; i < count; ++i)
    log_device("After sort: Device[%d] soc_name:%s, gpu_id: %d, location: %s, drm_id: %d, fd: %d, isa major: %d", i,
               qv_device[i]);
  return 0;
}

void device_info_exit(int count) {
  if (qv_device) {
    // A count of 0, a negative count or one above qv_nums covers the whole table.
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
  // The index is a position in the sorted table; an index out of range gives -1.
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
  // For example, 4096-byte host pages give 16384 and 65536-byte pages give 131072.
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
    // Every failure after the driver is open closes the connection again.
    close_quill(&quill_fd);
    return ret;
  }
  ret = device_info_init();
  if (ret) {
    QV_ERROR("failed to init device info: %d", ret);
    close_quill(&quill_fd);
    return ret;
  }
  const char* env = getenv("QUILL_CARD_ID");
  // An unset or empty variable selects card 0.
  card_id = env && *env ? card_from_env(env) : 0;
  // The -1 returned by card_from_env for bad text is refused here too.
  if (card_id < 0 || card_id >= qv_nums) {
    QV_ERROR("card id invalidate, must be 0 ~ %d", qv_nums - 1);
    close_quill(&quill_fd);
    return -1;
  }
  // Cached from the chosen card for the rest of the run.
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
  // The connection is closed first, then the table; a second call finds both gone and does nothing
  // more.
  if (quill_fd >= 0) close_quill(&quill_fd);
  device_info_exit(0);
}

}  // extern "C"
