/*
 * Driver access, device table and topology of sdmap2p.
 *
 * One open driver connection per process (test_init .. test_exit), a device
 * table of the host's GPUs sorted by PCI location, the driver request wrapper
 * every layer uses, the log-line convention and the topology queries.
 */
#ifndef SDMAP2P_COMMON_H
#define SDMAP2P_COMMON_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "quill_ioctl.h"

/* QV_EXPORT symbols are visible outside the shared library, while QV_HIDDEN ones stay internal to
   it. */
#define QV_EXPORT __attribute__((visibility("default")))
#define QV_HIDDEN __attribute__((visibility("hidden")))

#ifdef __cplusplus
extern "C" {
#endif

#define QUILL_DEVICE_PATH "/dev/quill"
#define QUILL_SYSFS_ROOT "/sys/devices/virtual/quill/quill"
/* open_drm's sibling source: device_info_init reads num_cpu_nodes and num_total_nodes from this
   file. */
#define QUILL_LAYOUT_PROPERTIES QUILL_SYSFS_ROOT "/layout/properties"
#define QUILL_NODES_DIR QUILL_SYSFS_ROOT "/layout/nodes"
#define QUILL_DRI_DIR "/dev/dri"
#define QUILL_PCI_DEVICES_DIR "/sys/bus/pci/devices"
#define QUILL_DEBUG_VM_PATH "/sys/kernel/debug/quill/vm"

/* One GPU. node is its layout node number (CPU nodes first), drm_id its render-node minor,
   location the string the table is sorted by, fd its open render node or -1, and k900_series 1
   when isa_major is 10 or 11. */
typedef struct device_info {
  uint32_t node;
  uint32_t gpu_id;
  uint32_t drm_id;
  char location[128];
  char soc_name[16];
  int fd;
  uint32_t isa_major;
  uint32_t k900_series;
} device_info;

/* Library-global state. */
QV_EXPORT extern int quill_fd;
/* Valid only between device_info_init and device_info_exit; qv_nums entries long. */
QV_EXPORT extern device_info* qv_device;
QV_EXPORT extern int qv_nums;
/* Index into qv_device; gpu_id and drm_id are copied from that entry. */
QV_EXPORT extern int card_id;
QV_EXPORT extern uint32_t gpu_id;
QV_EXPORT extern uint32_t drm_id;
QV_EXPORT extern uint32_t oduna_qemu_env;
QV_EXPORT extern uint32_t host_rc_snoop;
QV_EXPORT extern int host_page_size;
QV_EXPORT extern int doorbell_page_size;
QV_EXPORT extern int page_size;
QV_EXPORT extern uint64_t xvm_start, xvm_end;
QV_EXPORT extern uint64_t k900_private_hidden_start, k900_private_hidden_end;
QV_EXPORT extern uint64_t mem_xtt_total, mem_vis_vram_total, mem_vram_total;
QV_EXPORT extern int log_fd;
/* Statically initialised, so it stays usable across repeated set-ups. */
QV_EXPORT extern pthread_mutex_t va_mutex;

/* Data objects kept for the outside harness; nothing in the library uses them. */
QV_EXPORT extern int total_case_number;
QV_EXPORT extern int total_passed_count;
QV_EXPORT extern uint64_t handle;
QV_EXPORT extern uint8_t handle_ptr[16];
QV_EXPORT extern uint8_t mem_ptr[16];
QV_EXPORT extern uint64_t hw_rb_status;
QV_EXPORT extern uint8_t mem_info_args[96];
QV_EXPORT extern uint8_t r40_mem_info_args[144];

QV_EXPORT int test_init(void);
QV_EXPORT void test_exit(void);
QV_EXPORT int quill_ioctl(int fd, unsigned long request, void* arg);
QV_EXPORT int open_quill(int* fd);
QV_EXPORT int close_quill(int* fd);
QV_EXPORT int check_ioctl_version(void);
QV_EXPORT int oduna_qemu_env_check(uint32_t* value);
QV_EXPORT int host_rc_snoop_support_check(uint32_t* value);
QV_EXPORT int get_field_value_with_path(const char* path, const char* key, uint32_t* value);
QV_EXPORT int get_gpu_id(int node, uint32_t* gpu_id, char* location, char* name);
QV_EXPORT int get_gpu_properties_by_node(int node, const char* key, uint32_t* value);
QV_EXPORT int get_gpu_properties(uint32_t gpu_id, const char* key, uint32_t* value);
QV_EXPORT int layout_sysfs_get_sdma_props(int index, uint32_t* engines, uint32_t* queues);
QV_EXPORT int num_subdirs(const char* path, const char* prefix);
QV_EXPORT int gpus_support_p2p(int i, int j);
QV_EXPORT int gpus_support_qvlink(int i, int j);
QV_EXPORT int get_memory_size_info(void);
QV_EXPORT int chip_is_qvk900_series(const device_info* dev);
QV_EXPORT int open_drm(int minor);
QV_EXPORT int get_process_vmrange(struct quill_vm_ranges* ranges);
QV_EXPORT int compare_by_location(const void* a, const void* b);
QV_EXPORT int device_info_init(void);
QV_EXPORT void device_info_exit(int count);
QV_EXPORT int get_drm_fd_by_gpu_id(uint32_t gpu_id);
QV_EXPORT int get_node_id_by_gpu_id(uint32_t gpu_id);
QV_EXPORT int get_gpu_id_by_node_id(int index);
QV_HIDDEN int hw_arch_init(void);

/* One log line: prefix, message, line end, three writes to log_fd. */
QV_HIDDEN void qv_log(int error, const char* src, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
/* These pin the table's layout to 168 bytes and fixed field offsets; changing a field's size or
   order fails the build. */
static_assert(sizeof(device_info) == 168);
static_assert(offsetof(device_info, drm_id) == 8);
static_assert(offsetof(device_info, location) == 12);
static_assert(offsetof(device_info, soc_name) == 140);
static_assert(offsetof(device_info, fd) == 156);
static_assert(offsetof(device_info, isa_major) == 160);
static_assert(offsetof(device_info, k900_series) == 164);
#endif

/* Each source defines QV_LOG_SRC as its own name before using these. */
#define QV_INFO(...) qv_log(0, QV_LOG_SRC, __LINE__, __VA_ARGS__)
#define QV_ERROR(...) qv_log(1, QV_LOG_SRC, __LINE__, __VA_ARGS__)

#endif
