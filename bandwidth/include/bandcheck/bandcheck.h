// Bandwidth test library: timed host-device, device-device, multi-device and
// device-memory bandwidth tests with data fill and check kernels.
//
// Rates are floats in GB/s (bytes / 10^9 per second); -1 means a runtime call
// failed (or, for a null destination array, nothing was measured), -2 a data
// check found a mismatch (or its kernel failed). Status
// calls return 0, -1 (runtime failure), -2 (null record), -3 (system
// management failed to initialise) or -4 (CPU affinity failed). Sizes are in
// KiB; 0 selects a test's default size. A call that fails leaves none of its
// work queued: what it had queued runs to its end before it returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#else
#include <stdbool.h>
#endif

#if defined(BANDCHECK_BUILDING)
#define BANDCHECK_API __attribute__((visibility("default")))
#else
#define BANDCHECK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One pinned host buffer and one device buffer of the same size.
typedef struct BandcheckHostDeviceBuffer {
  uint32_t dev;
  uint32_t size_kb;
  unsigned char* host;
  unsigned char* device;
} BandcheckHostDeviceBuffer;

// One prepared device-to-device copy (see BandcheckDeviceToDeviceMalloc).
typedef struct BandcheckDeviceToDeviceContext {
  uint32_t src;
  uint32_t dst;
  uint32_t size_kb;
  uint32_t block;
  uint32_t direction;
  uint64_t count;
  uint64_t grid;
  void* function; /* kernel handle of the runtime */
  void* stream;   /* stream handle of the runtime */
  double* src_buf;
  double* dst_buf;
  void* args[3];
} BandcheckDeviceToDeviceContext;

/* The embedded device code module and its length. */
BANDCHECK_API extern unsigned char bandcheck_kernel_bc[];
BANDCHECK_API extern unsigned int bandcheck_kernel_bc_len;

/* Frame, buffers and data checks. */
BANDCHECK_API int BandcheckInit(void);
BANDCHECK_API int BandcheckSetCpuAffinity(uint32_t dev);
BANDCHECK_API int BandcheckMalloc(BandcheckHostDeviceBuffer* rec);
BANDCHECK_API int BandcheckFree(BandcheckHostDeviceBuffer* rec);
BANDCHECK_API int BandcheckHostToDeviceExec(BandcheckHostDeviceBuffer* rec);
BANDCHECK_API int BandcheckDeviceToHostExec(BandcheckHostDeviceBuffer* rec);
BANDCHECK_API int BandcheckFillHostData(BandcheckHostDeviceBuffer* rec);
BANDCHECK_API int BandcheckCheckHostData(BandcheckHostDeviceBuffer* rec);
BANDCHECK_API int BandcheckFillDeviceData(BandcheckHostDeviceBuffer* rec);
BANDCHECK_API int BandcheckCheckDeviceData(BandcheckHostDeviceBuffer* rec);

/* Host-device and device-to-device tests. */
BANDCHECK_API float BandcheckHostToDevice(uint32_t dev, uint32_t size_kb, bool endless, bool affinity, bool check);
BANDCHECK_API float BandcheckDeviceToHost(uint32_t dev, uint32_t size_kb, bool endless, bool affinity, bool check);
BANDCHECK_API float BandcheckHostDeviceBidirection(uint32_t dev, uint32_t size_kb, bool endless, bool affinity,
                                                   bool check);
BANDCHECK_API float BandcheckDeviceToDeviceSdma(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                int direction, bool check);
BANDCHECK_API float BandcheckDeviceBidirectionSdma(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                   int direction, bool check);
BANDCHECK_API float BandcheckDeviceToDeviceKernel(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                  int direction, bool check);
BANDCHECK_API float BandcheckDeviceBidirectionKernel(uint32_t src, uint32_t dst, uint32_t size_kb, bool endless,
                                                     int direction, bool check);
BANDCHECK_API float BandcheckSingleDeviceToMultiDeviceKernel(uint32_t src, uint32_t* dsts, uint32_t n, uint32_t size_kb,
                                                             bool endless, int direction);

/* Prepared device-to-device copies, run on many pairs at once. */
BANDCHECK_API int BandcheckDeviceToDeviceMalloc(BandcheckDeviceToDeviceContext* ctx, bool ext);
BANDCHECK_API int BandcheckDeviceToDeviceFree(BandcheckDeviceToDeviceContext* ctx);
BANDCHECK_API int BandcheckDeviceToDeviceKernelExec(BandcheckDeviceToDeviceContext* ctx, bool endless, uint32_t reps);
BANDCHECK_API int BandcheckMultiDevicesKernelExec(BandcheckDeviceToDeviceContext* ctxs, uint32_t n, bool endless,
                                                  uint32_t reps);
BANDCHECK_API int BandcheckMultiDevicesSdmaExec(BandcheckDeviceToDeviceContext* ctxs, uint32_t n, bool endless,
                                                uint32_t reps);

/* Device-memory tests. */
BANDCHECK_API float BandcheckDeviceHbm(uint32_t dev, uint32_t size_kb, bool endless, uint32_t iters);
BANDCHECK_API float BandcheckDeviceHbmKernelCopy(uint32_t dev, uint32_t size_kb, bool endless, uint32_t iters);
BANDCHECK_API float BandcheckDeviceHbmDma(uint32_t dev, uint32_t size_kb, bool endless);
BANDCHECK_API float BandcheckDeviceHbmBoth(uint32_t dev, uint32_t size_kb, uint32_t dma_percent, bool endless);

#ifdef __cplusplus
}  // extern "C"

/* The write sweep keeps C++ linkage: its exported name carries its parameter types. */
BANDCHECK_API float BandcheckDeviceHbmWO(unsigned dev, unsigned size_kb, bool endless);

static_assert(sizeof(BandcheckHostDeviceBuffer) == 24);
static_assert(offsetof(BandcheckHostDeviceBuffer, size_kb) == 4);
static_assert(offsetof(BandcheckHostDeviceBuffer, host) == 8);
static_assert(offsetof(BandcheckHostDeviceBuffer, device) == 16);
static_assert(offsetof(BandcheckDeviceToDeviceContext, direction) == 16);
static_assert(offsetof(BandcheckDeviceToDeviceContext, count) == 24);
static_assert(offsetof(BandcheckDeviceToDeviceContext, grid) == 32);
static_assert(offsetof(BandcheckDeviceToDeviceContext, function) == 40);
static_assert(offsetof(BandcheckDeviceToDeviceContext, stream) == 48);
static_assert(offsetof(BandcheckDeviceToDeviceContext, src_buf) == 56);
static_assert(offsetof(BandcheckDeviceToDeviceContext, dst_buf) == 64);
static_assert(offsetof(BandcheckDeviceToDeviceContext, args) == 72);
static_assert(sizeof(BandcheckDeviceToDeviceContext) == 96);
#endif
