/* SDMA queues and ring buffers of sdmap2p. */
#ifndef SDMAP2P_RINGBUF_H
#define SDMAP2P_RINGBUF_H

#include "memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queue record whose layout the C++ static_asserts below pin down: 96 bytes, with ring_size at 24,
   doorbell_offset at 40, vmid at 60, doorbell at 72 and rptr at 88. */
typedef struct ringbuf_queue {
  uint32_t queue_id;
  uint8_t reserved4[20];
  uint64_t ring_size;
  uint64_t reserved32;
  uint64_t doorbell_offset;
  uint32_t engine_id;
  uint32_t ring_id;
  uint32_t gpu_id;
  uint32_t vmid;
  uint32_t context_id;
  uint32_t reserved68;
  /* The copy paths store the new write pointer here with release order, so the packet bytes
     written before it become visible first. */
  volatile uint64_t* doorbell;
  /* Byte offset of the next write from the ring's base. The copy paths add it to ring.cpu_addr,
     compare it with ring_size and only ever move it forward. */
  volatile uint64_t* wptr;
  volatile uint64_t* rptr;
} ringbuf_queue;

typedef struct ringbuf {
  /* ring.cpu_addr is the base that packets are written at, and queue holds the write pointer added
     to that base. */
  ringbuf_queue* queue;
  device_memory metadata;
  device_memory ring;
  uint32_t ccx_queue_id;
  uint32_t type;
  uint32_t destroy_word;
  uint32_t reserved;
  uint64_t ccx_doorbell_offset;
  uint64_t queue_param0;
  uint64_t queue_param1;
  uint32_t queue_param2;
} ringbuf;

QV_EXPORT extern uint64_t ringbug_queue_gpu_va;
QV_EXPORT extern uint64_t ringbuf_mem_gpu_va;
/* When it is 1, hand_over passes the write pointer through set_sdma_ringbuf_wptr instead of
   ringing the doorbell. */
QV_EXPORT extern int enable_wptr;

QV_EXPORT int set_ringbuf_queue_gpu_va(void);
QV_EXPORT int create_queue(ringbuf* ring, int node);
QV_EXPORT int create_normal_ringbuf(ringbuf* ring, int node);
QV_EXPORT int create_ccx_ringbuf(ringbuf* ring, int node);
QV_EXPORT int create_ringbuf(ringbuf* ring, int node);
QV_EXPORT int destroy_ringbuf(ringbuf* ring, int node);
QV_EXPORT int submit_packet(uint32_t queue_id, uint64_t packet_va, uint32_t bytes);
QV_HIDDEN int set_sdma_ringbuf_wptr(uint32_t ring_id, uint32_t engine_id, uint32_t gpu_id, uint64_t wptr);

#ifdef __cplusplus
}
/* These checks run only when the header is compiled as C++; any field change that moves a checked
   offset or size stops the build. */
static_assert(sizeof(ringbuf_queue) == 96);
static_assert(offsetof(ringbuf_queue, ring_size) == 24);
static_assert(offsetof(ringbuf_queue, doorbell_offset) == 40);
static_assert(offsetof(ringbuf_queue, vmid) == 60);
static_assert(offsetof(ringbuf_queue, doorbell) == 72);
static_assert(offsetof(ringbuf_queue, rptr) == 88);
static_assert(sizeof(ringbuf) == 168);
static_assert(offsetof(ringbuf, ring) == 64);
static_assert(offsetof(ringbuf, type) == 124);
static_assert(offsetof(ringbuf, ccx_doorbell_offset) == 136);
static_assert(offsetof(ringbuf, queue_param2) == 160);
#endif

#endif
