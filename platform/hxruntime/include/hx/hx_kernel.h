// hx_kernel.h - how a kernel is written for the CPU stand-in runtime.
//
// A kernel is a C++ function that runs ONE BLOCK per call:
//
//     void body(const hxKernelContext* ctx);
//
// The runtime calls it once per block of the grid, spreading the blocks over
// a shared thread pool. Inside the call the kernel loops over the block's
// threads itself (0 .. blockDim.x*y*z - 1), which keeps per-thread work in
// plain loops the compiler can vectorise. Where device code would need a
// barrier between phases, write one loop per phase. Memory shared by a
// block's threads is simply a local array of the body (or ctx->sharedMem for
// the launch's dynamic shared bytes). Blocks may run concurrently: work that
// crosses blocks uses atomics (hxAtomicAdd below or std::atomic_ref).
//
// Arguments: ctx->arg<T>(i) returns a copy of argument i. The values were
// captured when the launch was queued, so launching with pointers to the
// caller's locals is safe.
//
// Every kernel has a descriptor (hxKernelDescriptor) that names it, gives
// the size of each argument and, optionally, the architecture it was built
// for. HX_KERNEL defines one:
//
//     static void copy_body(const hxKernelContext* c) {
//       const double* in = c->arg<const double*>(0);
//       double* out = c->arg<double*>(1);
//       uint64_t n = c->arg<uint64_t>(2);
//       uint64_t base = c->blockLinear * c->blockDim.x;
//       for (uint32_t t = 0; t < c->blockDim.x; ++t)
//         if (base + t < n) out[base + t] = in[base + t];
//     }
//     HX_KERNEL(bwt_kernel_copy, copy_body, const double*, double*, uint64_t)
//
// In a module image (hx_add_module_image) HX_KERNEL exports the descriptor
// under the kernel's plain name, which hxModuleGetFunction looks up. In a
// library's own code, list the descriptors in an hxFatBinary and register
// them (see README.md).
#ifndef HX_KERNEL_H
#define HX_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hx/hx_runtime.h"

#define HX_KERNEL_ABI_VERSION 1u
#define HX_KERNEL_MAGIC 0x4b4e5848u /* "HXNK" */
#define HX_FATBIN_MAGIC 0x42465848u /* "HXFB" */
#define HX_MAX_BLOCK_THREADS 1024u
#define HX_MAX_SHARED_BYTES 65536u
#define HX_MAX_GRID_YZ 65535u
#define HX_MAX_KERNEL_ARGS 32u

typedef struct hxKernelContext hxKernelContext;
typedef void (*hxKernelBody)(const hxKernelContext* ctx);

// Execution context of one block. Layout is part of the kernel ABI.
struct hxKernelContext {
  uint32_t abiVersion;  // HX_KERNEL_ABI_VERSION
  int32_t device;       // device the launch runs on
  dim3 gridDim;
  dim3 blockDim;
  dim3 blockIdx;             // this block
  uint64_t blockLinear;      // blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z)
  uint32_t threadsPerBlock;  // blockDim.x * blockDim.y * blockDim.z
  uint32_t argCount;
  void* const* args;  // args[i] points to the captured value of argument i
  void* sharedMem;    // dynamic shared memory of this block (may be null)
  size_t sharedBytes;
  // Reports a failure of the launch; the stream's next wait returns `code`
  // (hxErrorLaunchFailure when code is 0). Remaining blocks still run.
  void (*failFn)(const hxKernelContext* ctx, int code);
  void* launch;  // runtime-private

#ifdef __cplusplus
  template <class T>
  T arg(unsigned i) const {
    T v;
    memcpy(static_cast<void*>(&v), args[i], sizeof(T));
    return v;
  }
  void fail(int code = hxErrorLaunchFailure) const { failFn(this, code); }
  // Global linear index of thread t (0 .. threadsPerBlock-1) of this block
  // along x, for one-dimensional launches.
  uint64_t globalX(uint32_t t) const { return uint64_t(blockIdx.x) * blockDim.x + t; }
  // Thread index of linear thread t of this block.
  dim3 threadIdx(uint32_t t) const {
    return dim3(t % blockDim.x, (t / blockDim.x) % blockDim.y, t / (blockDim.x * blockDim.y));
  }
#endif
};

// Descriptor of one kernel. Layout is part of the kernel ABI.
typedef struct hxKernelDescriptor {
  uint32_t magic;       // HX_KERNEL_MAGIC
  uint32_t abiVersion;  // HX_KERNEL_ABI_VERSION
  const char* name;     // plain kernel name
  const char* arch;     // architecture tag it was built for, or "" for any
  hxKernelBody body;
  uint32_t argCount;
  const uint32_t* argSizes;  // bytes of each argument value
} hxKernelDescriptor;

// A library's own kernel bundle, handed to __hxRegisterFatBinary.
typedef struct hxFatBinary {
  uint32_t magic;       // HX_FATBIN_MAGIC
  uint32_t abiVersion;  // HX_KERNEL_ABI_VERSION
  const char* arch;     // architecture tag of the bundle, or "" for any
  uint32_t count;
  const hxKernelDescriptor* const* kernels;
} hxFatBinary;

#ifndef HX_MODULE_ARCH
#define HX_MODULE_ARCH ""
#endif

#ifdef __cplusplus
#define HX_KERNEL_EXPORT extern "C" __attribute__((visibility("default")))

// HX_KERNEL(name, body, ArgTypes...): defines the descriptor `name`, exported
// under the plain name (C linkage, default visibility).
#define HX_KERNEL(kname, kbody, ...)                                               \
  HX_KERNEL_EXPORT const hxKernelDescriptor kname;                                 \
  const hxKernelDescriptor kname = {HX_KERNEL_MAGIC,                               \
                                    HX_KERNEL_ABI_VERSION,                         \
                                    #kname,                                        \
                                    HX_MODULE_ARCH,                                \
                                    kbody,                                         \
                                    hx_kernel_detail::ArgInfo<__VA_ARGS__>::count, \
                                    hx_kernel_detail::ArgInfo<__VA_ARGS__>::sizes};

// HX_KERNEL_LOCAL(var, "name", body, ArgTypes...): the same, as a file-local
// descriptor object `var` for a library's own (registered) kernels.
#define HX_KERNEL_LOCAL(var, kname, kbody, ...)                                         \
  static const hxKernelDescriptor var = {HX_KERNEL_MAGIC,                               \
                                         HX_KERNEL_ABI_VERSION,                         \
                                         kname,                                         \
                                         HX_MODULE_ARCH,                                \
                                         kbody,                                         \
                                         hx_kernel_detail::ArgInfo<__VA_ARGS__>::count, \
                                         hx_kernel_detail::ArgInfo<__VA_ARGS__>::sizes};

namespace hx_kernel_detail {
template <class... A>
struct ArgInfo {
  static constexpr uint32_t count = sizeof...(A);
  static_assert(sizeof...(A) <= HX_MAX_KERNEL_ARGS, "too many kernel arguments");
  static constexpr uint32_t sizes[sizeof...(A) + 1] = {static_cast<uint32_t>(sizeof(A))..., 0u};
};
}  // namespace hx_kernel_detail

// Relaxed atomic add on memory that several blocks update (like a device
// atomicAdd); returns the old value.
template <class T>
inline T hxAtomicAdd(T* p, T v) {
  return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
#endif

#endif  // HX_KERNEL_H
