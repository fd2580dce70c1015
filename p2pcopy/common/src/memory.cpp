// GPU memory: allocate, map, translate, processor-map, export and import.
#include "memory.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "platform.h"

#define QV_LOG_SRC "common/src/memory.cpp"

extern "C" {

// Only the value 1 has an effect in this file: alloc_device_mem then uses MEM_FLAGS_TEST_QUARN.
int switch_mode = 0;

// *offset is both input and output. The input is rounded down to a host page, so 0x12345 with
// 4096-byte pages is sent as 0x12000. On success the driver's offset and handle are written back.
// On failure the outputs are left untouched.
int allocate_device_memory(uint32_t gpu, uint64_t va, uint64_t size, uint64_t* offset, uint32_t flags,
                           uint64_t* out_handle) {
  quill_alloc_memory_args args = {};
  args.va_addr = va;
  args.size = size;
  uint64_t ps = host_page_size > 0 ? static_cast<uint64_t>(host_page_size) : 4096;
  args.mmap_offset = offset ? (*offset & ~(ps - 1)) : 0;
  args.gpu_id = gpu;
  args.flags = flags;
  // MEM_FLAGS_QUEUE includes MEM_FLAG_SNOOP (bit 0x2). When host_rc_snoop is 0, the no-snoop bit
  // is added as well and the snoop bit is kept.
  if (host_rc_snoop == 0 && (flags & MEM_FLAG_SNOOP)) args.flags |= MEM_FLAG_NO_SNOOP;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_ALLOC_GPU_MEMORY, &args);
  if (ret) return ret;
  if (offset) *offset = args.mmap_offset;
  if (out_handle) *out_handle = args.handle;
  return 0;
}

int free_device_memory(uint64_t h) {
  quill_free_memory_args args = {};
  args.handle = h;
  return quill_ioctl(quill_fd, QUILL_IOC_FREE_GPU_MEMORY, &args);
}

// map_device_memory passes va 0 and flags 0, and map_device_memory_ex passes flags 0.
int map_device_memory_exex(uint64_t h, const uint32_t* gpu_ids, uint32_t count, uint64_t va, uint32_t flags) {
  quill_map_memory_args args = {};
  args.handle = h;
  args.device_ids_ptr = reinterpret_cast<uint64_t>(gpu_ids);
  args.n_devices = count;
  args.va_addr = va;
  args.map_flags = flags;
  return quill_ioctl(quill_fd, QUILL_IOC_MAP_GPU_MEMORY, &args);
}

int map_device_memory(uint64_t h, const uint32_t* gpu_ids, uint32_t count) {
  return map_device_memory_exex(h, gpu_ids, count, 0, 0);
}

int map_device_memory_ex(uint64_t h, const uint32_t* gpu_ids, uint32_t count, uint64_t va) {
  return map_device_memory_exex(h, gpu_ids, count, va, 0);
}

int unmap_device_memory(uint64_t h, const uint32_t* gpu_ids, uint32_t count) {
  quill_unmap_memory_args args = {};
  args.handle = h;
  args.device_ids_ptr = reinterpret_cast<uint64_t>(gpu_ids);
  args.n_devices = count;
  return quill_ioctl(quill_fd, QUILL_IOC_UNMAP_GPU_MEMORY, &args);
}

int va_to_pa_pte(uint64_t va, uint64_t* pa, uint32_t* pte, uint32_t gpu) {
  quill_va_to_pa_args args = {};
  args.va_addr = va;
  args.gpu_id = gpu;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_VA_TO_PA, &args);
  if (ret) {
    QV_ERROR("va_to_pa for 0x%llx failed: %d", (unsigned long long)va, ret);
    return ret;
  }
  if (pa) *pa = args.pa_addr;
  if (pte) *pte = args.pte;
  return 0;
}

int va_to_pa(uint64_t va, uint64_t* pa, uint32_t gpu) { return va_to_pa_pte(va, pa, nullptr, gpu); }

// Also false while the device table is null.
static bool valid_node(int node) { return node >= 0 && node < qv_nums && qv_device; }

static bool args_ok(const device_memory* mem, int node) {
  if (!mem) {
    QV_ERROR("Invalid mem parameter.");
    return false;
  }
  if (!valid_node(node)) {
    QV_ERROR("Invalid device node parameter %d.", node);
    return false;
  }
  return true;
}

// The GPU list of a buffer: the node's GPU, then the peer's when it is another valid entry.
static uint32_t gpu_list(int node, int peer, uint32_t ids[2], bool log) {
  ids[0] = qv_device[node].gpu_id;
  if (peer != node && valid_node(peer)) {
    ids[1] = qv_device[peer].gpu_id;
    if (log)
      QV_INFO("Custom gpu id = %d, layout node = %d, fd =%d", qv_device[peer].gpu_id, qv_device[peer].node,
              qv_device[node].fd);
    return 2;
  }
  return 1;
}

// A buffer whose magic equals DEVICE_MEMORY_MAGIC is taken as already allocated, so only mapping
// happens. Otherwise memory is allocated first. It is then mapped on the node's GPU and on the
// peer's, the translation is checked on each, and it is mapped for the CPU if asked. Each failure
// undoes the earlier steps.
int get_memory(device_memory* mem, int node, int peer) {
  if (!args_ok(mem, node)) return -1;
  uint32_t ids[2];
  uint32_t n = gpu_list(node, peer, ids, true);
  bool host = (mem->flags & MEM_FLAG_HOST) != 0;
  bool host_allocated = false;
  int ret;
  if (mem->magic != DEVICE_MEMORY_MAGIC) {
    uint64_t offset = 0;
    // A host buffer is page-aligned and its address is passed as the offset. A size of 0 asks
    // posix_memalign for 1 byte.
    if (host) {
      void* buf = nullptr;
      size_t align = host_page_size > 0 ? static_cast<size_t>(host_page_size) : 4096;
      if (posix_memalign(&buf, align, mem->size ? mem->size : 1) != 0) return -1;
      mem->cpu_addr = buf;
      host_allocated = true;
      offset = reinterpret_cast<uint64_t>(buf);
    }
    uint64_t h = 0;
    ret = allocate_device_memory(ids[0], mem->gpu_va, mem->size, &offset, mem->flags, &h);
    if (ret) {
      QV_ERROR("failed to alloc memory in gpu %d, va %p size 0x%llx, ret = %d", ids[0],
               reinterpret_cast<void*>(mem->gpu_va), (unsigned long long)mem->size, ret);
      if (host_allocated) {
        free(mem->cpu_addr);
        mem->cpu_addr = nullptr;
      }
      return ret;
    }
    mem->handle = h;
    // For host memory this holds the host buffer address. For device memory it holds the driver's
    // mmap offset.
    mem->mmap_offset = host ? reinterpret_cast<uint64_t>(mem->cpu_addr) : offset;
  }
  // Frees mem->handle even when the handle came in with an already-allocated buffer.
  auto undo_alloc = [&] {
    free_device_memory(mem->handle);
    mem->handle = 0;
    if (host_allocated) {
      free(mem->cpu_addr);
      mem->cpu_addr = nullptr;
    }
  };
  // With two GPUs the mapping is made as a peer mapping.
  ret = map_device_memory_exex(mem->handle, ids, n, mem->gpu_va, n == 2 ? MAP_FLAGS_PEER : 0);
  if (ret) {
    QV_ERROR("ioctl QUILL_IOC_MAP_GPU_MEMORY failed, ret: %d", ret);
    undo_alloc();
    return ret;
  }
  // Each translation only confirms the mapping. The physical address is just logged.
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t pa = 0;
    ret = va_to_pa(mem->gpu_va, &pa, ids[i]);
    if (ret) {
      QV_ERROR("va_to_pa failed");
      unmap_device_memory(mem->handle, ids, n);
      undo_alloc();
      return ret;
    }
    QV_INFO("device [%d] %8d va 0x%llx pa 0x%llx", i, ids[i], (unsigned long long)mem->gpu_va, (unsigned long long)pa);
  }
  // MEM_FLAGS_QUEUE has bit 0x20000000 set, so queue buffers get a CPU mapping here. Host buffers
  // already have cpu_addr.
  if ((mem->flags & MEM_FLAG_CPU_MAP) && !host) {
    void* p = qv_sys_mmap(nullptr, mem->size, PROT_READ | PROT_WRITE, MAP_SHARED, qv_device[node].fd,
                          static_cast<off_t>(mem->mmap_offset));
    if (p == MAP_FAILED) {
      unmap_device_memory(mem->handle, ids, n);
      undo_alloc();
      QV_ERROR("failed to mmap drm_fd");
      return -1;
    }
    mem->cpu_addr = p;
  }
  return 0;
}

// Must get the same node and peer as get_memory so that it unmaps the same GPU list. It leaves
// cpu_addr, handle and the VA range as they are, and it always returns 0 once the arguments pass.
int put_memory(device_memory* mem, int node, int peer) {
  if (!args_ok(mem, node)) return -1;
  uint32_t ids[2];
  uint32_t n = gpu_list(node, peer, ids, false);
  if (mem->cpu_addr) {
    if (mem->flags & MEM_FLAG_HOST)
      free(mem->cpu_addr);
    else
      qv_sys_munmap(mem->cpu_addr, mem->size);
  }
  if (mem->handle) {
    unmap_device_memory(mem->handle, ids, n);
    free_device_memory(mem->handle);
  }
  return 0;
}

// list_bytes bounds both the driver's writes and the logged count. If the list holds 4 entries and
// the driver reports 6, *count is 4.
int get_memory_pas(uint32_t gpu, uint64_t h, shmem_page* list, uint32_t list_bytes, uint32_t* count,
                   uint64_t* export_handle) {
  quill_export_shmem_args args = {};
  args.handle = h;
  args.gpu_id = gpu;
  args.list_ptr = reinterpret_cast<uint64_t>(list);
  args.list_bytes = list_bytes;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_EXPORT_SHMEM, &args);
  if (ret) {
    QV_ERROR("quill_ioctl QUILL_IOC_EXPORT_SHMEM faile, ret: %d", ret);
    return ret;
  }
  uint32_t cap = list_bytes / sizeof(shmem_page);
  uint32_t n = args.count < cap ? args.count : cap;
  for (uint32_t i = 0; i < n; ++i)
    QV_INFO("[shmem] handle 0x%llx %d pa 0x%llx size 0x%llx", (unsigned long long)h, i, (unsigned long long)list[i].pa,
            (unsigned long long)list[i].size);
  if (count) *count = n;
  if (export_handle) *export_handle = args.export_handle;
  return 0;
}

// Reserves a VA range, sets the size and the test flags, then calls get_memory without a peer. On
// failure the range is given back.
int alloc_device_mem(device_memory* mem, int node, uint64_t size) {
  if (!mem) {
    QV_ERROR("Invalid mem parameter.");
    return -1;
  }
  mem->gpu_va = get_va(size, XVM_APERTURE);
  if (mem->gpu_va == VA_INVALID) return -1;
  mem->size = size;
  mem->flags = switch_mode == 1 ? MEM_FLAGS_TEST_QUARN : MEM_FLAGS_TEST;
  int ret = get_memory(mem, node, -1);
  if (ret) put_va_at(mem->gpu_va, size, XVM_APERTURE);
  return ret;
}

// The driver fills in the import. The buffer is then mapped at args->va_addr on args->gpu_id, and
// its translation is checked and logged.
int import_shmem(quill_import_shmem_args* args) {
  if (!args) return -1;
  int ret = quill_ioctl(quill_fd, QUILL_IOC_IMPORT_SHMEM, args);
  if (ret) return ret;
  uint32_t id = args->gpu_id;
  ret = map_device_memory_ex(args->handle, &id, 1, args->va_addr);
  if (ret) return ret;
  uint64_t pa = 0;
  ret = va_to_pa(args->va_addr, &pa, id);
  if (ret) return ret;
  QV_INFO("[shmem] %8d va 0x%llx pa 0x%llx", id, (unsigned long long)args->va_addr, (unsigned long long)pa);
  return 0;
}

}  // extern "C"
