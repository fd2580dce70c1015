/*
 * Packets of the SDMA engines of the compute kernel driver `quill`, as the
 * library writes them into a ring (or an indirect buffer) and the engine
 * reads them.
 *
 * Little-endian, packed (64-bit fields sit at 4-byte offsets), every byte not
 * named is zero. The opcode is the first byte. Each layout is pinned by static
 * assertions below, so a change of a field shows up at compile time.
 */
#ifndef QUILL_SDMA_H
#define QUILL_SDMA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opcodes and packet sizes. */
#define SDMA_OP_COPY 1
#define SDMA_OP_INDIRECT 4
#define SDMA_OP_FENCE 5
#define SDMA_OP_TRAP 6
#define SDMA_OP_POLL 7
#define SDMA_COPY_PKT_BYTES 28
#define SDMA_INDIRECT_PKT_BYTES 24
#define SDMA_FENCE_PKT_BYTES 16
#define SDMA_TRAP_PKT_BYTES 8
#define SDMA_POLL_PKT_BYTES 24
/* A completion: a fence that writes the event id into its slot, then a trap. */
#define SDMA_COMPLETION_BYTES (SDMA_FENCE_PKT_BYTES + SDMA_TRAP_PKT_BYTES)

/* Linear copy of count + 1 bytes from src to dst (GPU virtual addresses). */
struct __attribute__((packed)) sdma_copy_packet {
  uint8_t op; /* SDMA_OP_COPY */
  uint8_t reserved1[3];
  uint32_t count; /* bytes - 1 */
  uint32_t reserved8;
  uint64_t src;
  uint64_t dst;
};

/* Writes a 32-bit value at a GPU virtual address. */
struct __attribute__((packed)) sdma_fence_packet {
  uint8_t op; /* SDMA_OP_FENCE */
  uint8_t reserved1[3];
  uint64_t address;
  uint32_t value;
};

/* Raises an interrupt with a context of 28 bits. */
#define SDMA_TRAP_CONTEXT_MASK 0x0FFFFFFFu

struct __attribute__((packed)) sdma_trap_packet {
  uint8_t op; /* SDMA_OP_TRAP */
  uint8_t reserved1[3];
  uint32_t context; /* & SDMA_TRAP_CONTEXT_MASK */
};

/* Holds the queue until (value at address & mask) == reference, looking again
 * every `interval` for up to `retry_count` times. */
#define SDMA_POLL_FUNC 0x07
#define SDMA_POLL_INTERVAL 4
#define SDMA_POLL_RETRY_COUNT 0xFFF

struct __attribute__((packed)) sdma_poll_packet {
  uint8_t op; /* SDMA_OP_POLL */
  uint8_t reserved1;
  uint8_t func; /* SDMA_POLL_FUNC */
  uint8_t reserved3;
  uint64_t address;
  uint32_t mask;
  uint32_t reference;
  uint16_t interval;
  uint16_t retry_count;
};

/* Runs the packets of a buffer of whole dwords (at most 2 MiB) of the
 * queue's own vmid; an indirect buffer holds no indirect packet. */
#define SDMA_INDIRECT_VMID_SHIFT 3
#define SDMA_INDIRECT_VMID_MASK 0xFu
#define SDMA_INDIRECT_LENGTH_MASK 0x7FFFFu

struct __attribute__((packed)) sdma_indirect_packet {
  uint8_t op; /* SDMA_OP_INDIRECT */
  uint8_t reserved1;
  uint8_t vmid; /* (vmid & SDMA_INDIRECT_VMID_MASK) << SDMA_INDIRECT_VMID_SHIFT */
  uint8_t reserved3;
  uint64_t buffer;
  uint32_t length; /* dwords - 1, & SDMA_INDIRECT_LENGTH_MASK */
  uint8_t reserved16[8];
};

/* The indirect packet's vmid byte of a vmid, and back. */
static inline uint8_t sdma_indirect_vmid_field(uint32_t vmid) {
  return (uint8_t)((vmid & SDMA_INDIRECT_VMID_MASK) << SDMA_INDIRECT_VMID_SHIFT);
}
static inline uint32_t sdma_indirect_vmid(uint8_t field) {
  return ((uint32_t)field >> SDMA_INDIRECT_VMID_SHIFT) & SDMA_INDIRECT_VMID_MASK;
}
/* The indirect packet's length word of a buffer of `bytes` (> 0), and back. */
static inline uint32_t sdma_indirect_length_field(uint32_t bytes) {
  return ((bytes - 1) >> 2) & SDMA_INDIRECT_LENGTH_MASK;
}
static inline uint64_t sdma_indirect_length_bytes(uint32_t field) {
  return ((uint64_t)(field & SDMA_INDIRECT_LENGTH_MASK) + 1) * 4;
}

#ifdef __cplusplus
}

#define QUILL_SDMA_LAYOUT(T, bytes) static_assert(sizeof(T) == (bytes) && alignof(T) == 1, #T " size")
#define QUILL_SDMA_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")

QUILL_SDMA_LAYOUT(sdma_copy_packet, SDMA_COPY_PKT_BYTES);
QUILL_SDMA_AT(sdma_copy_packet, count, 4);
QUILL_SDMA_AT(sdma_copy_packet, src, 12);
QUILL_SDMA_AT(sdma_copy_packet, dst, 20);
QUILL_SDMA_LAYOUT(sdma_fence_packet, SDMA_FENCE_PKT_BYTES);
QUILL_SDMA_AT(sdma_fence_packet, address, 4);
QUILL_SDMA_AT(sdma_fence_packet, value, 12);
QUILL_SDMA_LAYOUT(sdma_trap_packet, SDMA_TRAP_PKT_BYTES);
QUILL_SDMA_AT(sdma_trap_packet, context, 4);
QUILL_SDMA_LAYOUT(sdma_poll_packet, SDMA_POLL_PKT_BYTES);
QUILL_SDMA_AT(sdma_poll_packet, func, 2);
QUILL_SDMA_AT(sdma_poll_packet, address, 4);
QUILL_SDMA_AT(sdma_poll_packet, mask, 12);
QUILL_SDMA_AT(sdma_poll_packet, reference, 16);
QUILL_SDMA_AT(sdma_poll_packet, interval, 20);
QUILL_SDMA_AT(sdma_poll_packet, retry_count, 22);
QUILL_SDMA_LAYOUT(sdma_indirect_packet, SDMA_INDIRECT_PKT_BYTES);
QUILL_SDMA_AT(sdma_indirect_packet, vmid, 2);
QUILL_SDMA_AT(sdma_indirect_packet, buffer, 4);
QUILL_SDMA_AT(sdma_indirect_packet, length, 12);

#undef QUILL_SDMA_LAYOUT
#undef QUILL_SDMA_AT
#endif

#endif /* QUILL_SDMA_H */
