// Rings and buffers for the queue, packet and copy tests.
#pragma once

#include "sim_fixture.h"

namespace sdmatest {

// A type-1 ring of `bytes` on table entry `node`, with its own metadata page.
inline int make_ring(ringbuf *r, int node, uint64_t bytes = 0x200000) {
  memset(r, 0, sizeof *r);
  if (set_ringbuf_queue_gpu_va() != 0) return -1;
  r->ring.gpu_va = get_va(static_cast<uint64_t>(host_page_size) + bytes, XVM_APERTURE);
  r->ring.size = bytes;
  r->type = 1;
  return create_ringbuf(r, node);
}

class RingTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    start_and_init();
  }
};

}  // namespace sdmatest
