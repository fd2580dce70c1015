// hx_runtime.h - GPU runtime core, kernel launch and modules (CPU stand-in).
//
// Every call returns hxError_t: hxSuccess (0) or an error code. A failing
// call also stores its code as the calling thread's last error, which
// hxGetLastError() returns and clears.
//
// Devices come from the topology configuration (see platform/hxruntime/README.md,
// environment variable HX_TOPOLOGY). Device-bound calls act on the calling
// thread's current device (hxSetDevice, hxSetSubDevice; 0 when never set).
//
// Defined edge cases:
//   - An allocation of zero bytes succeeds and stores a null pointer; freeing a
//     null pointer succeeds and does nothing.
//   - A copy or memset of zero bytes succeeds and does no work.
//   - A launch whose grid or block has a zero dimension succeeds and runs
//     nothing (it is still ordered on its stream and recorded in the trace).
//   - A block of more than 1024 threads, a grid of more than 65535 blocks along
//     y or z, or more than 64 KiB of dynamic shared memory fails with
//     hxErrorInvalidConfiguration.
//
// Streams: every stream (and every device's default stream, named by a null
// hxStream_t) runs its work in FIFO order on its own worker thread. The null
// stream does NOT wait for other streams; hxDeviceSynchronize waits for all
// streams of the current device. A failure of queued work (a kernel that
// reports an error, an injected fault) is kept on its stream and returned by
// the next hxStreamSynchronize of that stream or hxDeviceSynchronize of its
// device, which also clears it.
#ifndef HX_RUNTIME_H
#define HX_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define HX_API __attribute__((visibility("default")))
#else
#define HX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hxError {
  hxSuccess = 0,
  hxErrorInvalidValue = 1,             // bad argument (null out-pointer, bad size, bad flags)
  hxErrorMemoryAllocation = 2,         // device capacity exhausted or host allocation failed
  hxErrorInitializationError = 3,      // bad topology configuration, runtime shut down
  hxErrorLaunchFailure = 4,            // a kernel reported a failure while it ran
  hxErrorInvalidConfiguration = 5,     // bad launch geometry, pop without push
  hxErrorInvalidDevice = 6,            // device or die number out of range
  hxErrorInvalidResourceHandle = 7,    // unknown or destroyed stream, event, module or function
  hxErrorNotReady = 8,                 // event not recorded or not yet reached
  hxErrorInvalidImage = 9,             // garbled or foreign module image
  hxErrorNotFound = 10,                // no kernel of that name in the module
  hxErrorInvalidDeviceFunction = 11,   // stub not registered, or kernel built for another architecture
  hxErrorPeerAccessUnsupported = 12,   // no peer access between the two devices
  hxErrorInvalidMemcpyDirection = 13,  // copy kind outside 0..4
  hxErrorNotSupported = 14,            // argument combination this runtime does not provide
  hxErrorNoKernelLink = 15,            // no link between the two devices
  hxErrorUnknown = 999,                // default code of injected faults
  // Video and JPEG engine (hx_video.h, hx_jpeg.h).
  hxErrorVpuBusy = 10001,              // non-blocking instance: input queue full, submit again later
  hxErrorVpuTaskEnded = 10002,         // the instance's task has ended (or is finishing): no more input
  hxErrorVpuNotConfigured = 10003,     // data before the instance's configuration (hxSetDecAll, hxSetEncAll)
  hxErrorVpuCodecUnsupported = 10004,  // codec or format this engine does not offer
  hxErrorVpuStreamError = 10005,       // the engine could not decode or encode the data
  hxErrorVpuOutOfBounds = 10006,       // a buffer smaller than the data it must hold
  hxErrorNoMemory = 10007,             // video engine: out of memory
  hxErrorNoHbmMemory = 10035,          // video engine: decoder needs an output buffer
  hxErrorMax = 10036
} hxError_t;

typedef struct hxStream_st* hxStream_t;  // null: the current device's default stream
typedef struct hxEvent_st* hxEvent_t;
typedef struct hxModule_st* hxModule_t;
typedef struct hxFunction_st* hxFunction_t;

typedef struct dim3 {
  unsigned int x, y, z;
#ifdef __cplusplus
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
#endif
} dim3;

// Copy kinds. The kind is an int so that both the names and plain numbers work.
typedef int hxMemcpyKind;
enum {
  hxMemcpyHostToHost = 0,
  hxMemcpyHostToDevice = 1,
  hxMemcpyDeviceToHost = 2,
  hxMemcpyDeviceToDevice = 3,
  hxMemcpyDefault = 4
};

// Flag words of the allocators.
enum {
  hxHostAllocDefault = 0,      // hxMallocHost
  hxMemAttachGlobal = 1,       // hxMallocManaged
  hxExtMallocDefault = 0,      // hxExtMallocWithFlags: plain device memory
  hxExtMallocUncached = 1,     //   streaming buffer (read test)
  hxExtMallocPeerWritable = 4  //   buffer that a peer device writes
};

// ---- initialisation, devices ----------------------------------------------
HX_API hxError_t hxInit(unsigned int flags);  // flags must be 0
HX_API hxError_t hxGetDeviceCount(int* count);
HX_API hxError_t hxSetDevice(int dev);
HX_API hxError_t hxGetDevice(int* dev);
// Dies of the card that holds device `dev`. Device numbers count dies:
// device = card * dies + die.
HX_API hxError_t hxGetSubDeviceCount(int dev, int* dies);
// Makes die `die` of the card holding device `dev` the calling thread's device
// (die -1 selects the card's first die). `dies` must equal the card's die count.
HX_API hxError_t hxSetSubDevice(int dev, int die, int dies);
HX_API hxError_t hxDeviceSynchronize(void);
HX_API hxError_t hxDeviceCanAccessPeer(int* canAccess, int dev, int peer);
// Link type (4 card-to-card interconnect, 5 Ethernet-type link) and hop count
// between two devices; hxErrorNoKernelLink when the topology has no link.
HX_API hxError_t hxExtGetLinkTypeAndHopCount(int devA, int devB, uint32_t* linkType, uint32_t* hopCount);

// ---- errors -----------------------------------------------------------------
HX_API hxError_t hxGetLastError(void);                // returns and clears the thread's last error
HX_API const char* hxGetErrorString(hxError_t code);  // never null

// ---- memory -------------------------------------------------------------------
HX_API hxError_t hxMalloc(void** ptr, size_t bytes);
HX_API hxError_t hxExtMallocWithFlags(void** ptr, size_t bytes, unsigned int flags);
// Waits for the work queued so far on every stream of every device (a host
// function's own stream excepted) before the memory goes back.
HX_API hxError_t hxFree(void* ptr);
HX_API hxError_t hxMallocHost(void** ptr, size_t bytes, unsigned int flags);
HX_API hxError_t hxFreeHost(void* ptr);
HX_API hxError_t hxMallocManaged(void** ptr, size_t bytes, unsigned int flags);          // free with hxFree
HX_API hxError_t hxMallocPitch(void** ptr, size_t* pitch, size_t width, size_t height);  // free with hxFree
HX_API hxError_t hxMemcpy(void* dst, const void* src, size_t bytes, hxMemcpyKind kind);  // done on return
HX_API hxError_t hxMemcpyAsync(void* dst, const void* src, size_t bytes, hxMemcpyKind kind, hxStream_t stream);
HX_API hxError_t hxMemset(void* ptr, int value, size_t bytes);  // done on return
HX_API hxError_t hxMemsetAsync(void* ptr, int value, size_t bytes, hxStream_t stream);

// ---- streams and events ---------------------------------------------------
HX_API hxError_t hxStreamCreate(hxStream_t* stream);  // on the current device
HX_API hxError_t hxStreamDestroy(hxStream_t stream);  // finishes its queued work first
HX_API hxError_t hxStreamSynchronize(hxStream_t stream);
// Queues fn(user) on the stream; it runs on the stream's worker in order.
// It may call the runtime (copies run at once, in its place in the order) but
// cannot wait for its own stream (hxErrorNotSupported).
HX_API hxError_t hxLaunchHostFunc(hxStream_t stream, void (*fn)(void* user), void* user);
HX_API hxError_t hxEventCreate(hxEvent_t* event);
HX_API hxError_t hxEventDestroy(hxEvent_t event);
// Stamps the event with a steady clock when the stream's worker reaches it.
HX_API hxError_t hxEventRecord(hxEvent_t event, hxStream_t stream);
HX_API hxError_t hxEventSynchronize(hxEvent_t event);  // success at once when never recorded
HX_API hxError_t hxEventElapsedTime(float* ms, hxEvent_t start, hxEvent_t end);

// ---- kernel launch by host stub -------------------------------------------
HX_API hxError_t __hxPushCallConfiguration(dim3 grid, dim3 block, size_t sharedBytes, hxStream_t stream);
HX_API hxError_t __hxPopCallConfiguration(dim3* grid, dim3* block, size_t* sharedBytes, hxStream_t* stream);
// Launches the kernel registered for `stub`. `args` points to one pointer per
// kernel argument; the VALUES are copied before the call returns.
HX_API hxError_t hxLaunchKernel(const void* stub, dim3 grid, dim3 block, void** args, size_t sharedBytes,
                                hxStream_t stream);

// Registration of a library's own kernels (see hx_kernel.h for hxFatBinary).
// __hxRegisterFatBinary returns a handle (never null); __hxRegisterFunction maps
// the host stub `hostFun` to the bundle's kernel named `deviceName`; the last
// five parameters are accepted and ignored.
HX_API void** __hxRegisterFatBinary(const void* fatBinary);
HX_API void __hxRegisterFunction(void** fatBinaryHandle, const char* hostFun, char* deviceFun, const char* deviceName,
                                 int threadLimit, void* tid, void* bid, dim3* blockDim, dim3* gridDim, int* warpSize);
// Device variables live in host memory here: registration only records them.
HX_API void __hxRegisterVar(void** fatBinaryHandle, char* hostVar, char* deviceAddress, const char* deviceName, int ext,
                            size_t size, int constant, int global);
// Waits for all queued work, then forgets every stub of the bundle.
HX_API void __hxUnregisterFatBinary(void** fatBinaryHandle);

// ---- modules ------------------------------------------------------------------
// `image` is a module image built by hx_add_module_image (CMake).
HX_API hxError_t hxModuleLoadData(hxModule_t* module, const void* image);
HX_API hxError_t hxModuleUnload(hxModule_t module);  // waits for all queued work first
HX_API hxError_t hxModuleGetFunction(hxFunction_t* function, hxModule_t module, const char* name);
// `args`: one pointer per kernel argument, values copied before return;
// `extra` must be null.
HX_API hxError_t hxModuleLaunchKernel(hxFunction_t function, unsigned int gridX, unsigned int gridY, unsigned int gridZ,
                                      unsigned int blockX, unsigned int blockY, unsigned int blockZ,
                                      unsigned int sharedBytes, hxStream_t stream, void** args, void** extra);

#ifdef __cplusplus
}  // extern "C"

// Body of a host stub: takes back the pushed configuration and launches the
// kernel registered for `stub` with the stub's own parameters as arguments.
//   void my_kernel(float* p, int n) { hxStubLaunch((const void*)&my_kernel, p, n); }
template <class... Args>
inline hxError_t hxStubLaunch(const void* stub, Args&... args) {
  dim3 grid, block;
  size_t shared = 0;
  hxStream_t stream = nullptr;
  hxError_t e = __hxPopCallConfiguration(&grid, &block, &shared, &stream);
  if (e != hxSuccess) return e;
  void* argv[sizeof...(Args) + 1] = {const_cast<void*>(static_cast<const void*>(&args))..., nullptr};
  return hxLaunchKernel(stub, grid, block, argv, shared, stream);
}
#endif

#endif  // HX_RUNTIME_H
