// What every client run shares: the ring and one timed submission, the copy
// check, the running figures and the result files.
#include "client_run.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "wire.h"

// The client's messages keep the one source name they have always carried.
#define QV_LOG_SRC "client.cpp"

namespace {

// Byte size of every ring's buffer. prepare_rings reserves one host page more than this in the GPU
// address space, and create_local_ringbuf gives each ring this size.
constexpr uint64_t kRingBytes = 0x200000;

}  // namespace

extern "C" {

int is_check = 0;

// ---- running figures ---------------------------------------------------------

uint64_t p2p_cost_us(const struct timespec* t0, const struct timespec* t1) {
  // The arithmetic is signed 64-bit so that a smaller end nanosecond field borrows from the
  // seconds: t0 = 1 s 900000000 ns and t1 = 2 s 100000000 ns give 1000000 - 800000 = 200000 us.
  int64_t us = (static_cast<int64_t>(t1->tv_sec) - t0->tv_sec) * 1000000 + (t1->tv_nsec - t0->tv_nsec) / 1000;
  return static_cast<uint64_t>(us);
}

float p2p_rate(uint64_t size, int times, uint64_t cost_us) {
  float bytes = static_cast<float>(size) * static_cast<float>(times);
  // A submission faster than the clock's microsecond still took some time.
  float cost = static_cast<float>(cost_us ? cost_us : 1);
  // Bytes per microsecond equal 10^6 bytes per second, and dividing by 1.048576 turns that into
  // MiB/s: 1 MiB copied once in 1000 us gives 1048576 / 1.048576 / 1000 = 1000.
  return static_cast<float>(static_cast<double>(bytes) / 1.048576 / static_cast<double>(cost));
}

float p2p_mean_cost(float mean, int i, uint64_t cost_us) {
  // Running mean: the old mean is weighted (i-1)/i and the new sample 1/i, so i must be at least
  // 1, and at i = 1 the old mean drops out. For example, mean 100, i = 2 and cost 200 give 50 +
  // 100 = 150.
  double m = static_cast<double>(mean) / i * (i - 1) + static_cast<double>(cost_us) / i;
  return static_cast<float>(m);
}

float p2p_mean_rate(float mean, int i, float rate) {
  float fi = static_cast<float>(i);
  // Same running mean as p2p_mean_cost, kept in float.
  return mean / fi * static_cast<float>(i - 1) + rate / fi;
}

// Iterations between result-file writes, so about 10000 copies pass between writes. For example,
// times = 100 gives 100, while times above 10000 or equal to 0 give 0, which Stats::file_due
// treats as never.
unsigned p2p_cadence(int times) { return times ? 10000u / static_cast<unsigned>(times) : 0u; }

// ---- files ---------------------------------------------------------------------

void update_result_file(const char* path, uint64_t mean_cost, int iterations, float mean_rate) {
  // Truncated only under the lock, so a reader holding it never sees the file empty.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    QV_ERROR("open %s failed", path);
    return;
  }
  if (flock(fd, LOCK_EX) != 0) {
    QV_ERROR("flock %s failed", path);
    close(fd);
    return;
  }
  char line[128];
  // The line holds cost, rate, then iterations, which is not the parameter order.
  int n = snprintf(line, sizeof line, "%llu %.2f %d\n", (unsigned long long)mean_cost, mean_rate, iterations);
  if (ftruncate(fd, 0) != 0 || write(fd, line, static_cast<size_t>(n)) != n) {
    QV_ERROR("write %s failed", path);
    // Closing the descriptor also drops the flock lock.
    close(fd);
    return;
  }
  if (flock(fd, LOCK_UN) != 0) QV_ERROR("funlock %s failed", path);
  close(fd);
}

// ---- the ring ------------------------------------------------------------------

int create_local_ringbuf(ringbuf* ring, int node) {
  QV_INFO("Start to create sdma queue");
  // Zeroed first so that every field create_ringbuf does not set starts at zero.
  memset(ring, 0, sizeof *ring);
  // The address reserved by prepare_rings, which must therefore run before the first ring.
  ring->ring.gpu_va = ringbuf_mem_gpu_va;
  ring->ring.size = kRingBytes;
  ring->type = 1;
  int ret = create_ringbuf(ring, node);
  if (ret) {
    QV_ERROR("Failed to create sdma queue %d", ret);
    return ret;
  }
  QV_INFO("Create local ringbuf success");
  return 0;
}

}  // extern "C"

namespace copy_client {

bool data_ok(const void* p, uint64_t size, uint8_t byte) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // A size of 0 compares nothing and passes.
  uint64_t n = size < P2P_CHECK_BYTES ? size : P2P_CHECK_BYTES;
  for (uint64_t i = 0; i < n; ++i) {
    if (b[i] != byte) {
      QV_ERROR("ringbuf dest data incorrect, index %d, data 0x%x, expect 0x%x\n", static_cast<int>(i), b[i], byte);
      return false;
    }
  }
  return true;
}

bool result_path(char* out, size_t cap, const p2p_options* o) {
  // With a server name, the server and the remote device both appear in the name. For example,
  // local 0, server "srv" and peer 1 give ".../tessel_om/from_0_to_srv_1".
  int n = o->server ? snprintf(out, cap, "%s/tessel_om/from_%d_to_%s_%d", g_log_dir, o->local, o->server, o->peer)
                    : snprintf(out, cap, "%s/tessel_om/from_%d_to_%d", g_log_dir, o->local, o->peer);
  // snprintf returns the length it wanted, so n >= cap means the path was cut off; a negative n is
  // an output error.
  return n > 0 && static_cast<size_t>(n) < cap;
}

int copy_once(int node, device_memory* src, device_memory* dst, uint64_t size, int times, int* copies) {
  ringbuf ring;
  if (create_local_ringbuf(&ring, node) != 0) return P2P_RING_FAILED;
  uint32_t submitted = 0;
  int ret = sdma_copy_loop_counted(&ring, src, dst, size, static_cast<uint32_t>(times), &submitted);
  // Written only when something was submitted, so a ring failure or an empty submission leaves the
  // caller's previous count.
  if (submitted > 0) *copies = static_cast<int>(submitted);
  // The queue id is read before the ring is destroyed, for the error message below.
  uint32_t qid = ring.queue ? ring.queue->queue_id : 0;
  destroy_ringbuf(&ring, node);
  if (ret) {
    QV_ERROR("Ringbuf failed to copy memory by sdma qid %d, loop %d.", qid, times);
    return P2P_COPY_FAILED;
  }
  return P2P_PASS;
}

void prepare_rings() {
  // Needs host_page_size, which hw_arch_init sets during test_init.
  ringbuf_mem_gpu_va = get_va(static_cast<uint64_t>(host_page_size) + kRingBytes, XVM_APERTURE);
  set_ringbuf_queue_gpu_va();
}

void release_import(quill_import_shmem_args* imp) {
  // A handle of 0 means nothing is imported; clearing it at the end makes a second call do
  // nothing.
  if (!imp->handle) return;
  uint32_t id = imp->gpu_id;
  unmap_device_memory(imp->handle, &id, 1);
  free_device_memory(imp->handle);
  imp->handle = 0;
}

}  // namespace copy_client
