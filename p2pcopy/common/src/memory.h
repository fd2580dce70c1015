/* GPU memory, virtual addresses, page-list export and import of sdmap2p. */
#ifndef SDMAP2P_MEMORY_H
#define SDMAP2P_MEMORY_H

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct device_memory {
  void* cpu_addr;
  uint64_t gpu_va;
  uint64_t size;
  uint32_t flags;
  uint64_t handle;
  uint64_t mmap_offset;
  uint32_t magic;
} device_memory;

#define DEVICE_MEMORY_MAGIC 0x87690325u
#define XVM_APERTURE 1u
#define HIDDEN_PRIVATE_APERTURE 2u
#define VA_GRANULE 0x200000ull
#define VA_INVALID (~0ull)

#define MEM_FLAGS_TEST 0xa0000001u
#define MEM_FLAGS_TEST_QUARN 0xa0100001u
#define MEM_FLAGS_QUEUE 0xa0000002u
#define MEM_FLAG_CPU_MAP 0x20000000u
#define MEM_FLAG_SNOOP 0x2u
#define MEM_FLAG_NO_SNOOP 0x10000000u
#define MAP_FLAGS_PEER 0x8000000u
/* MEM_FLAG_HOST and IMPORT_FLAGS_HALVO, which the driver reads, are in quill_ioctl.h. */

/* Switch type of the current run: 0 normal, 1 quarn, 2 halvo. */
QV_EXPORT extern int switch_mode;

QV_EXPORT uint64_t get_va(uint64_t size, uint32_t type);
QV_EXPORT void put_va(uint64_t size, uint32_t type);
QV_EXPORT int allocate_device_memory(uint32_t gpu_id, uint64_t va, uint64_t size, uint64_t* offset, uint32_t flags,
                                     uint64_t* handle);
QV_EXPORT int free_device_memory(uint64_t handle);
QV_EXPORT int map_device_memory(uint64_t handle, const uint32_t* gpu_ids, uint32_t count);
QV_EXPORT int map_device_memory_ex(uint64_t handle, const uint32_t* gpu_ids, uint32_t count, uint64_t va);
QV_EXPORT int map_device_memory_exex(uint64_t handle, const uint32_t* gpu_ids, uint32_t count, uint64_t va,
                                     uint32_t flags);
QV_EXPORT int unmap_device_memory(uint64_t handle, const uint32_t* gpu_ids, uint32_t count);
QV_EXPORT int va_to_pa(uint64_t va, uint64_t* pa, uint32_t gpu_id);
QV_EXPORT int va_to_pa_pte(uint64_t va, uint64_t* pa, uint32_t* pte, uint32_t gpu_id);
QV_EXPORT int get_memory(device_memory* mem, int node, int peer);
QV_EXPORT int put_memory(device_memory* mem, int node, int peer);
QV_EXPORT int get_memory_pas(uint32_t gpu_id, uint64_t handle, struct shmem_page* list, uint32_t list_bytes,
                             uint32_t* count, uint64_t* export_handle);
QV_EXPORT int alloc_device_mem(device_memory* mem, int node, uint64_t size);
QV_EXPORT int import_shmem(struct quill_import_shmem_args* args);

/* Gives back exactly the range [va, va + size) taken with get_va; 0 or -1. */
QV_HIDDEN int put_va_at(uint64_t va, uint64_t size, uint32_t type);
/* Forgets every range handed out (tests start each case from a clean aperture). */
QV_HIDDEN void va_allocator_reset(void);

#ifdef __cplusplus
}
static_assert(sizeof(device_memory) == 56);
static_assert(offsetof(device_memory, gpu_va) == 8);
static_assert(offsetof(device_memory, flags) == 24);
static_assert(offsetof(device_memory, handle) == 32);
static_assert(offsetof(device_memory, mmap_offset) == 40);
static_assert(offsetof(device_memory, magic) == 48);
#endif

#endif
