/*
 * What every run of the copy client shares: the test codes, the ring and one
 * timed submission, the check of what a copy wrote, the running means and the
 * result files.
 */
#ifndef SDMAP2P_CLIENT_RUN_H
#define SDMAP2P_CLIENT_RUN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "memory.h"
#include "opt.h"
#include "report.h"
#include "ringbuf.h"
#include "sdma.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Test codes of start_client and the runs. */
enum p2p_code {
  P2P_PASS = 0,
  P2P_INIT_FAILED = 1,
  P2P_BAD_DEVICE = 2,
  P2P_NO_LINK = 3,
  P2P_BAD_SIZE = 4,
  P2P_RING_FAILED = 5,
  P2P_NO_MEMORY = 6,
  P2P_COPY_FAILED = 7,
  P2P_SOCKET_FAILED = 8,
  P2P_CONNECT_FAILED = 9,
  P2P_TRANSFER_FAILED = 10,
  P2P_CHECK_FAILED = 11,
  P2P_NO_REMOTE_BASE = 12,
  P2P_NO_RECORD = 13,
};

QV_EXPORT extern int is_check;

QV_EXPORT void update_result_file(const char* path, uint64_t mean_cost, int iterations, float mean_rate);
QV_EXPORT int create_local_ringbuf(ringbuf* ring, int node);

/* The running figures of a copy run. */
QV_HIDDEN uint64_t p2p_cost_us(const struct timespec* t0, const struct timespec* t1);
QV_HIDDEN float p2p_rate(uint64_t size, int times, uint64_t cost_us);
QV_HIDDEN float p2p_mean_cost(float mean, int i, uint64_t cost_us);
QV_HIDDEN float p2p_mean_rate(float mean, int i, float rate);
QV_HIDDEN unsigned p2p_cadence(int times);

#ifdef __cplusplus
}

namespace copy_client {

// What the server fills its buffer with.
constexpr uint8_t kServerFill = 0x5A;

// Compares the first bytes a copy wrote (at most 1,024) with `byte`; logs the first difference.
bool data_ok(const void* p, uint64_t size, uint8_t byte);

// The run's result file (false: the path does not fit in `cap`).
bool result_path(char* out, size_t cap, const p2p_options* o);

// The means of one run, updated after each successful submission.
struct Stats {
  int i = 0;
  float mean_cost = 0, mean_rate = 0;
  unsigned cadence = 0;
  uint64_t cost = 0;
  float rate = 0;

  // `copies`: those the submission made, which the rate counts.
  void add(uint64_t size, int copies) {
    ++i;
    cost = p2p_cost_us(&tv0, &tv1);
    rate = p2p_rate(size, copies, cost);
    mean_cost = p2p_mean_cost(mean_cost, i, cost);
    mean_rate = p2p_mean_rate(mean_rate, i, rate);
  }
  bool file_due() const { return cadence != 0 && static_cast<unsigned>(i) % cadence == 0; }
  void store(p2p_options* o) const {
    o->mean_cost = static_cast<uint64_t>(mean_cost);
    o->mean_rate = mean_rate;
  }
};

// A fresh ring per iteration, one timed submission, the ring destroyed: 0, 5
// or 7. `copies`: those submitted, fewer than `times` when the ring holds fewer.
int copy_once(int node, device_memory* src, device_memory* dst, uint64_t size, int times, int* copies);

// Places the rings' memory and queue in the GPU's address space, before a run's first ring.
void prepare_rings();

// Unmaps and frees an imported peer buffer (none: nothing to do).
void release_import(quill_import_shmem_args* imp);

}  // namespace copy_client

#endif

#endif
