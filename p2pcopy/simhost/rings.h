// Helpers shared by the layer's tests, its demo and its benchmark: rings and
// a pair of buffers on two GPUs with the peer's pages imported locally.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "memory.h"
#include "ringbuf.h"

namespace simhost {

// A type-1 ring of `bytes` on table entry `node`, with a metadata page of its own.
int make_ring(ringbuf* r, int node, uint64_t bytes = 0x200000);

bool filled(const void* p, size_t n, uint8_t v);

// One buffer on each of two GPUs; the peer's pages are imported on the local
// GPU at the peer buffer's own address, as the local copy run does.
struct PeerPair {
  device_memory local{}, peer{};
  int local_node = 0, peer_node = 1;
  shmem_page list[SHMEM_PAGE_MAX]{};
  uint64_t export_handle = 0;
  quill_import_shmem_args imp{};

  // 0, or the result of the step that failed (what was taken is kept for release()).
  int setup(uint64_t bytes, int local_idx = 0, int peer_idx = 1);
  void release();
};

}  // namespace simhost
