/*
 * Wire protocol of the copy test, spoken by the client and the copy server.
 *
 * A client asks the server for a buffer on one of its GPUs, receives the
 * buffer's physical page list, imports it on its own GPU and copies into (or
 * out of) it; now and then it asks the server to compare the buffer's first
 * bytes with what it wrote. Both records travel as raw little-endian bytes.
 */
#ifndef SDMAP2P_WIRE_H
#define SDMAP2P_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct p2p_request {
  uint32_t device;   /* index of the GPU in the server's device table */
  uint32_t reserved; /* 0 */
  uint64_t size;     /* bytes (allocation) */
  uint32_t check;    /* non-zero lets a check request compare */
  uint32_t switch_type;
  uint32_t type;    /* P2P_REQ_ALLOC or P2P_REQ_CHECK */
  uint8_t expected; /* check requests: the byte the client wrote */
  uint8_t reserved29[3];
} p2p_request;

typedef struct p2p_response {
  struct shmem_page pages[SHMEM_PAGE_MAX];
  uint32_t page_count;
  uint32_t device_count;
  uint32_t err_code;
  uint32_t check_failed;
} p2p_response;

#define P2P_REQ_ALLOC 0u
#define P2P_REQ_CHECK 1u

/* Error codes of a response (the client's test codes of the same meaning). */
#define P2P_ERR_DEVICE 2u
#define P2P_ERR_MEMORY 6u
#define P2P_ERR_NO_RECORD 13u

/* Largest buffer one request may ask for. */
#define P2P_MAX_REQUEST_SIZE 0x7FFFF000ull
/* Bytes of a buffer a check compares at most. */
#define P2P_CHECK_BYTES 1024u

#ifdef __cplusplus
}
static_assert(sizeof(p2p_request) == 32);
static_assert(offsetof(p2p_request, size) == 8);
static_assert(offsetof(p2p_request, check) == 16);
static_assert(offsetof(p2p_request, switch_type) == 20);
static_assert(offsetof(p2p_request, type) == 24);
static_assert(offsetof(p2p_request, expected) == 28);
static_assert(sizeof(p2p_response) == 2064);
static_assert(offsetof(p2p_response, page_count) == 2048);
static_assert(offsetof(p2p_response, device_count) == 2052);
static_assert(offsetof(p2p_response, err_code) == 2056);
static_assert(offsetof(p2p_response, check_failed) == 2060);
#endif

#endif
