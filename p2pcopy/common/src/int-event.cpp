// Interrupt events: the event page and the event requests.
#include "int-event.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "platform.h"

#define QV_LOG_SRC "common/src/int-event.cpp"

extern "C" {

// The one shared event page. It is null until event_page_init succeeds, and event_page_exit sets
// it back to null.
device_memory* event_page = nullptr;
// Copied into the auto_reset field of every create_event request.
uint8_t auto_reset = 1;

// Set when a type-0 create_event has just allocated the page, and cleared once a create request
// succeeds. So only the first type-0 event after allocation passes the page handle to the driver.
// If that request fails, the flag stays set and the next type-0 create passes the handle again.
static bool g_first_create_pending = false;
// Caps the GPU id list used for mapping and unmapping. With 40 devices only the first 32 are
// listed.
static const uint32_t kMaxEventGpus = 32;

// Allocates 8 host pages of device memory on the first device, maps it at a reserved VA on up to
// 32 devices, then maps it into the process through the first device's fd. Each failure undoes the
// earlier steps in reverse order. A second call returns 0 without doing anything.
int event_page_init(void) {
  if (event_page) return 0;
  if (!qv_device || qv_nums < 1) return -1;
  device_memory* m = static_cast<device_memory*>(calloc(1, sizeof(device_memory)));
  if (!m) return -1;
  // With 4096-byte host pages this is 0x8000 bytes.
  uint64_t size = 8ull * static_cast<uint64_t>(host_page_size);
  m->flags = MEM_FLAGS_QUEUE;
  m->size = size;
  m->gpu_va = get_va(size, XVM_APERTURE);
  if (m->gpu_va == VA_INVALID) {
    free(m);
    return -1;
  }
  // Starts at 0. The driver writes back the offset that the CPU mapping below must use.
  uint64_t offset = 0;
  int ret = allocate_device_memory(qv_device[0].gpu_id, m->gpu_va, size, &offset, m->flags, &m->handle);
  if (ret) {
    QV_ERROR("failed to alloc memory in gpu %d, va %p size 0x%llx, ret = %d", qv_device[0].gpu_id,
             reinterpret_cast<void*>(m->gpu_va), (unsigned long long)size, ret);
    put_va_at(m->gpu_va, size, XVM_APERTURE);
    free(m);
    return ret;
  }
  m->mmap_offset = offset;
  uint32_t ids[kMaxEventGpus];
  // For example, qv_nums 3 gives n 3, and qv_nums 40 gives n 32.
  uint32_t n = qv_nums < static_cast<int>(kMaxEventGpus) ? static_cast<uint32_t>(qv_nums) : kMaxEventGpus;
  for (uint32_t i = 0; i < n; ++i) ids[i] = qv_device[i].gpu_id;
  ret = map_device_memory_ex(m->handle, ids, n, m->gpu_va);
  if (ret) {
    free_device_memory(m->handle);
    put_va_at(m->gpu_va, size, XVM_APERTURE);
    free(m);
    return ret;
  }
  void* p = qv_sys_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, qv_device[0].fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    QV_ERROR("failed to mmap drm_fd");
    unmap_device_memory(m->handle, ids, n);
    free_device_memory(m->handle);
    put_va_at(m->gpu_va, size, XVM_APERTURE);
    free(m);
    return -1;
  }
  m->cpu_addr = p;
  // The page is published only after every step has succeeded, so a failed call leaves event_page
  // null and a later call tries again.
  event_page = m;
  QV_INFO("alloc memory va 0x%p size 0x%x for event page.", reinterpret_cast<void*>(m->gpu_va),
          static_cast<unsigned>(size));
  return 0;
}

// Reverses event_page_init and returns 0 when there is no page. It returns the result of
// free_device_memory, or 0 when the driver connection is already closed. Clearing the pending flag
// makes the next type-0 create allocate a new page and pass its handle.
int event_page_exit(void) {
  if (!event_page) return 0;
  device_memory* m = event_page;
  int ret = 0;
  if (m->cpu_addr) qv_sys_munmap(m->cpu_addr, m->size);
  // After test_exit the driver connection is closed, and what it held with
  // it: there is nothing left to ask it for.
  if (quill_fd >= 0) {
    if (qv_device && qv_nums > 0) {
      uint32_t ids[kMaxEventGpus];
      uint32_t n = qv_nums < static_cast<int>(kMaxEventGpus) ? static_cast<uint32_t>(qv_nums) : kMaxEventGpus;
      for (uint32_t i = 0; i < n; ++i) ids[i] = qv_device[i].gpu_id;
      unmap_device_memory(m->handle, ids, n);
    }
    ret = free_device_memory(m->handle);
  }
  // The VA range and the struct are released even when the driver steps above were skipped.
  put_va_at(m->gpu_va, m->size, XVM_APERTURE);
  free(m);
  event_page = nullptr;
  g_first_create_pending = false;
  return ret;
}

// Only type 0 uses the event page, and it allocates the page on first use. *id is written only on
// success, and a null id returns -1.
int create_event(uint32_t* id, uint32_t type) {
  if (!id) return -1;
  if (type == 0 && !event_page) {
    int ret = event_page_init();
    if (ret) return ret;
    g_first_create_pending = true;
  }
  quill_create_event_args args = {};
  args.event_type = type;
  args.auto_reset = auto_reset;
  args.node_id = static_cast<uint32_t>(card_id);
  if (type == 0 && event_page && g_first_create_pending) args.event_page_handle = event_page->handle;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_CREATE_EVENT, &args);
  if (ret) {
    QV_ERROR("create event failed %d", ret);
    return ret;
  }
  *id = args.event_id;
  g_first_create_pending = false;
  QV_INFO("create event type %d ID 0x%x", type, args.event_id);
  return 0;
}

// Shared by destroy, set and reset. Each request carries only the event id.
static int event_request(unsigned long request, uint32_t id) {
  quill_event_args args = {};
  args.event_id = id;
  return quill_ioctl(quill_fd, request, &args);
}

int destroy_event(uint32_t id) {
  int ret = event_request(QUILL_IOC_DESTROY_EVENT, id);
  if (ret) QV_ERROR("destroy event failed %d", ret);
  return ret;
}

int set_event(uint32_t id) {
  QV_INFO("set event 0x%x", id);
  int ret = event_request(QUILL_IOC_SET_EVENT, id);
  if (ret) QV_ERROR("set event 0x%x failed", id);
  return ret;
}

int reset_event(uint32_t id) {
  QV_INFO("reset event 0x%x.", id);
  int ret = event_request(QUILL_IOC_RESET_EVENT, id);
  if (ret) QV_ERROR("reset event 0x%x failed, %s.", id, strerror(errno));
  return ret;
}

// Waits on one event. Returns -1 if the request fails, otherwise the driver's wait_result, where 1
// is logged as a timeout. When data is given, the whole slot is copied into it, so it must hold
// sizeof(quill_event_data) bytes.
static int wait_one(uint32_t id, uint32_t timeout_ms, void* data) {
  quill_event_data slot = {};
  slot.event_id = id;
  quill_wait_events_args args = {};
  args.events_ptr = reinterpret_cast<uint64_t>(&slot);
  args.num_events = 1;
  args.wait_for_all = 1;
  args.timeout_ms = timeout_ms;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_WAIT_EVENTS, &args);
  if (ret) {
    QV_ERROR("wait event %d failed.", id);
    return -1;
  }
  if (args.wait_result == 1) QV_ERROR("wait event %d timeout.", id);
  if (data) memcpy(data, &slot, sizeof slot);
  return static_cast<int>(args.wait_result);
}

// 60000 ms is 60 s. wait_event_data below waits 30 s.
int wait_event(uint32_t id) { return wait_one(id, 60000, nullptr); }

int wait_event_data(uint32_t id, void* data) { return wait_one(id, 30000, data); }

// Waits at most 30 seconds.
int wait_multiple_events(const uint32_t* ids, int n) { return wait_multiple_events_timeout(ids, n, 30); }

// Waits until all n events are signalled. Returns -1 for bad input, allocation failure or a failed
// request, otherwise the driver's wait_result.
int wait_multiple_events_timeout(const uint32_t* ids, int n, int seconds) {
  if (n < 1 || !ids) {
    QV_ERROR("wait multiple events input args error.");
    return -1;
  }
  quill_event_data* slots = static_cast<quill_event_data*>(calloc(static_cast<size_t>(n), sizeof(quill_event_data)));
  if (!slots) {
    QV_ERROR("wait multiple events malloc error.");
    return -1;
  }
  for (int i = 0; i < n; ++i) slots[i].event_id = ids[i];
  quill_wait_events_args args = {};
  args.events_ptr = reinterpret_cast<uint64_t>(slots);
  args.num_events = static_cast<uint32_t>(n);
  args.wait_for_all = 1;
  // Seconds beyond what the millisecond word holds wait as long as it allows.
  const int max_seconds = static_cast<int>(UINT32_MAX / 1000u);
  args.timeout_ms = seconds <= 0 ? 0u : seconds > max_seconds ? UINT32_MAX : static_cast<uint32_t>(seconds) * 1000u;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_WAIT_EVENTS, &args);
  int result;
  if (ret) {
    QV_ERROR("wait multi event failed.");
    result = -1;
  } else {
    if (args.wait_result == 1) QV_ERROR("wait multi event timeout.");
    result = static_cast<int>(args.wait_result);
  }
  // The slot array is freed on both the error and the success path.
  free(slots);
  return result;
}

// Sends the three values with an all-ones mask and a fixed 1, addressed to the global gpu_id.
int trigger_int(uint32_t a, uint32_t b, uint32_t c) {
  quill_trigger_int_args args = {};
  args.arg0 = a;
  args.arg1 = b;
  args.mask = 0xFFFFFFFFu;
  args.one = 1;
  args.arg2 = c;
  args.gpu_id = gpu_id;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_TRIGGER_INT, &args);
  if (ret) QV_ERROR("trigger int failed %d", ret);
  return ret;
}

}  // extern "C"
