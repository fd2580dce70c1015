/*
 * Builds fixtures on the simulated driver. make_ring creates a ring whose reserved range has one
 * host page more than its bytes. filled checks that a buffer holds one byte value throughout.
 * PeerPair allocates a buffer on each of two table entries, exports the peer buffer's pages and
 * imports them on the local GPU. setup comes first, and release undoes as much as setup got
 * through.
 */
#include "rings.h"

#include <string.h>

namespace simhost {

int make_ring(ringbuf* r, int node, uint64_t bytes) {
  memset(r, 0, sizeof *r);
  if (set_ringbuf_queue_gpu_va() != 0) return -1;
  // The reserved range is one host page larger than the ring, e.g. 4096 + 0x200000 bytes for the
  // default size with 4 KiB pages.
  r->ring.gpu_va = get_va(static_cast<uint64_t>(host_page_size) + bytes, XVM_APERTURE);
  r->ring.size = bytes;
  r->type = 1;
  return create_ringbuf(r, node);
}

bool filled(const void* p, size_t n, uint8_t v) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != v) return false;
  return true;
}

int PeerPair::setup(uint64_t bytes, int local_idx, int peer_idx) {
  local_node = local_idx;
  peer_node = peer_idx;
  int ret = alloc_device_mem(&local, local_node, bytes);
  if (ret == 0) ret = alloc_device_mem(&peer, peer_node, bytes);
  // A failure in either allocation returns here, and what was already taken is left for release().
  if (ret) return ret;
  uint32_t count = 0;
  ret = get_memory_pas(qv_device[peer_node].gpu_id, peer.handle, list, sizeof list, &count, &export_handle);
  if (ret) return ret;
  imp.va_addr = peer.gpu_va;
  imp.gpu_id = qv_device[local_node].gpu_id;
  imp.count = count;
  imp.list_ptr = reinterpret_cast<uint64_t>(list);
  // The local mapping reuses peer.gpu_va as its address.
  return import_shmem(&imp);
}

void PeerPair::release() {
  // Each handle is checked before it is freed and zeroed after, so release() can follow a partial
  // setup or run a second time without freeing anything twice.
  if (imp.handle) {
    uint32_t id = imp.gpu_id;
    unmap_device_memory(imp.handle, &id, 1);
    free_device_memory(imp.handle);
    imp.handle = 0;
  }
  if (export_handle) free_device_memory(export_handle);
  export_handle = 0;
  if (peer.handle) put_memory(&peer, peer_node, -1);
  if (local.handle) put_memory(&local, local_node, -1);
  peer = device_memory{};
  local = device_memory{};
}

}  // namespace simhost
