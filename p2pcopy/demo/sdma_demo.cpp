// Demo: the driver layer on the simulated driver. Builds the device table,
// runs a timed SDMA copy between two GPUs with a data check, and releases
// three poll queues with one host write. The layer's log goes to stdout.
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <exception>

#include "common.h"
#include "int-event.h"
#include "memory.h"
#include "ringbuf.h"
#include "rings.h"
#include "sdma.h"
#include "sim_host.h"

namespace {

using simhost::filled;
using simhost::make_ring;

// Each failure has its own exit code: 1 when test_init fails, 6 when the GPU pair cannot be set
// up, 5 when a ring cannot be made, 7 when a copy fails, and 11 when copied data is wrong.
int run() {
  auto host = simhost::SimHost::from_env();
  log_fd = STDOUT_FILENO;
  if (test_init() != 0) return 1;
  printf("-- %d GPUs; card %d (gpu_id %u); direct link 0-1: %d\n", qv_nums, card_id, gpu_id, gpus_support_qvlink(0, 1));

  // Each timed loop copies 8 MiB four times.
  const uint64_t size = 8ull << 20;
  const uint32_t times = 4;
  simhost::PeerPair pair;
  if (pair.setup(size) != 0) return 6;
  device_memory &local = pair.local, &peer = pair.peer;
  // The peer is filled with 0x5A first, which differs from every fill byte of the loop, so a copy
  // that writes nothing fails the check.
  memset(peer.cpu_addr, 0x5A, size);
  bool ok = true;
  for (int iter = 1; iter <= 3 && ok; ++iter) {
    // The fill byte is 0xC1, 0xC2 and then 0xC3, so data left from an earlier pass also fails the
    // check.
    uint8_t byte = static_cast<uint8_t>(0xC0 + iter);
    memset(local.cpu_addr, byte, size);
    ringbuf r;
    if (make_ring(&r, 0)) return 5;
    int ret = sdma_copy_loop(&r, &local, &peer, size, times);
    destroy_ringbuf(&r, 0);
    if (ret) return 7;
    // For example, a tv_sec difference of 0 and a tv_nsec difference of 2,000,000 give s = 0.002,
    // and the rate is 8 MiB × 4 / 0.002 = 16000 MB/s.
    double s = (tv1.tv_sec - tv0.tv_sec) + (tv1.tv_nsec - tv0.tv_nsec) * 1e-9;
    ok = filled(peer.cpu_addr, size, byte);
    printf("-- local copy %d GPU %u -> GPU %u: %u x %llu MiB in %.0f us, %.2f MB/s, data %s\n", iter,
           qv_device[0].gpu_id, qv_device[1].gpu_id, times, (unsigned long long)(size >> 20), s * 1e6,
           size * times / 1048576.0 / s, ok ? "ok" : "WRONG");
  }
  if (!ok) return 11;

  ringbuf rings[3];
  device_memory src[3], dst[3];
  // Each queue gets its own 1 MiB slice at offset k MiB. Only gpu_va moves in the copied records,
  // and each source slice holds byte 0x30 + k.
  for (int k = 0; k < 3; ++k) {
    if (make_ring(&rings[k], 0)) return 5;
    src[k] = local;
    dst[k] = peer;
    src[k].gpu_va += k * (1 << 20);
    dst[k].gpu_va += k * (1 << 20);
    memset(static_cast<char*>(local.cpu_addr) + k * (1 << 20), 0x30 + k, 1 << 20);
  }
  int ret = sdma_copy_poll(rings, src, dst, 3, 1 << 20, 2, 10);
  for (auto& q : rings) destroy_ringbuf(&q, 0);
  ok = ret == 0;
  // Each destination slice must hold its own byte, 0x30, 0x31 or 0x32. The checks stop at the
  // first slice that is wrong.
  for (int k = 0; k < 3 && ok; ++k) ok = filled(static_cast<char*>(peer.cpu_addr) + k * (1 << 20), 1 << 20, 0x30 + k);
  printf("-- three poll queues released by one host write: %s\n", ok ? "all copies done" : "FAILED");

  pair.release();
  event_page_exit();
  test_exit();
  qv_platform_bind(nullptr);
  return ok ? 0 : 7;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // printf lines and the layer's log lines stay in order
  try {
    int code = run();
    printf("-- sdma demo %s (%d)\n", code == 0 ? "PASSED" : "FAILED", code);
    return code;
  } catch (const std::exception& e) {
    fprintf(stderr, "sdma demo: %s\n", e.what());
    return 1;
  }
}
