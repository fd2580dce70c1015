/* SDMA packets, submission and the timed copy paths of sdmap2p. */
#ifndef SDMAP2P_SDMA_H
#define SDMAP2P_SDMA_H

#include <time.h>

#include "ringbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

QV_EXPORT extern struct timespec tv0, tv1;

QV_EXPORT int sdma_copy(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size);
QV_EXPORT int sdma_copy_use_indirect_buffer(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size);
QV_EXPORT int sdma_copy_loop(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size, uint32_t count);
QV_EXPORT int common_sdma_copy_loop(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size,
                                    uint32_t count);
QV_EXPORT int sdma_copy_poll(ringbuf rings[], device_memory src[], device_memory dst[], uint32_t queues, uint64_t size,
                             uint32_t count, uint32_t timeout);
QV_EXPORT int common_sdma_copy_poll(ringbuf rings[], device_memory src[], device_memory dst[], uint32_t queues,
                                    uint64_t size, uint32_t count, uint32_t timeout);
QV_EXPORT void build_indirect_buffer_command(void** cursor, uint64_t buffer_va, uint32_t length, uint32_t vmid);

/* Packet builders: each writes at *cursor and advances it by the packet size. */
QV_HIDDEN void sdma_copy_cmd_prepare(void** cursor, uint64_t dst, uint64_t src, uint32_t bytes);
QV_HIDDEN void sdma_copy_cmd_prepare_loop(void** cursor, uint64_t dst, uint64_t src, uint32_t bytes, uint32_t n);
QV_HIDDEN void sdma_fence_cmd_prepare(void** cursor, uint64_t address, uint32_t value);
QV_HIDDEN void sdma_interrupt_cmd_sync(void** cursor, uint32_t context);
QV_HIDDEN void sdma_poll_cmd_prepare(void** cursor, uint64_t address, uint32_t reference);
QV_HIDDEN void sdma_interrupt_with_event_id(void** cursor, uint32_t event_id);
QV_HIDDEN void sdma_interrupt_with_pasid(void** cursor, uint32_t event_id, uint32_t context);

/* sdma_copy_loop and sdma_copy_poll, which also give the copies put in the
   ring (sdma_copy_poll: in each ring) through *submitted: the count asked
   for, or fewer when the ring holds fewer, in which case the call logs the
   lowered count; 0 when nothing was put in. Timed figures count these. */
QV_HIDDEN int sdma_copy_loop_counted(ringbuf* ring, device_memory* src, device_memory* dst, uint64_t size,
                                     uint32_t count, uint32_t* submitted);
QV_HIDDEN int sdma_copy_poll_counted(ringbuf rings[], device_memory src[], device_memory dst[], uint32_t queues,
                                     uint64_t size, uint32_t count, uint32_t timeout, uint32_t* submitted);

/* Copy packets that fit in `free_bytes` of ring together with `reserved` other bytes. */
QV_HIDDEN uint32_t sdma_copy_capacity(uint64_t free_bytes, uint64_t reserved);

#ifdef __cplusplus
}
#endif

#endif
