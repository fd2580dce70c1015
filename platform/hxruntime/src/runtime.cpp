// Placeholder: every call reports hxErrorNotSupported until the runtime lands.
#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"

#define NS return hxErrorNotSupported

extern "C" {
hxError_t hxInit(unsigned int) { NS; }
hxError_t hxGetDeviceCount(int*) { NS; }
hxError_t hxSetDevice(int) { NS; }
hxError_t hxGetDevice(int*) { NS; }
hxError_t hxGetSubDeviceCount(int, int*) { NS; }
hxError_t hxSetSubDevice(int, int, int) { NS; }
hxError_t hxDeviceSynchronize(void) { NS; }
hxError_t hxDeviceCanAccessPeer(int*, int, int) { NS; }
hxError_t hxExtGetLinkTypeAndHopCount(int, int, uint32_t*, uint32_t*) { NS; }
hxError_t hxGetLastError(void) { return hxSuccess; }
const char* hxGetErrorString(hxError_t) { return "not implemented"; }
hxError_t hxMalloc(void**, size_t) { NS; }
hxError_t hxExtMallocWithFlags(void**, size_t, unsigned int) { NS; }
hxError_t hxFree(void*) { NS; }
hxError_t hxMallocHost(void**, size_t, unsigned int) { NS; }
hxError_t hxFreeHost(void*) { NS; }
hxError_t hxMallocManaged(void**, size_t, unsigned int) { NS; }
hxError_t hxMallocPitch(void**, size_t*, size_t, size_t) { NS; }
hxError_t hxMemcpy(void*, const void*, size_t, hxMemcpyKind) { NS; }
hxError_t hxMemcpyAsync(void*, const void*, size_t, hxMemcpyKind, hxStream_t) { NS; }
hxError_t hxMemset(void*, int, size_t) { NS; }
hxError_t hxMemsetAsync(void*, int, size_t, hxStream_t) { NS; }
hxError_t hxStreamCreate(hxStream_t*) { NS; }
hxError_t hxStreamDestroy(hxStream_t) { NS; }
hxError_t hxStreamSynchronize(hxStream_t) { NS; }
hxError_t hxLaunchHostFunc(hxStream_t, void (*)(void*), void*) { NS; }
hxError_t hxEventCreate(hxEvent_t*) { NS; }
hxError_t hxEventDestroy(hxEvent_t) { NS; }
hxError_t hxEventRecord(hxEvent_t, hxStream_t) { NS; }
hxError_t hxEventSynchronize(hxEvent_t) { NS; }
hxError_t hxEventElapsedTime(float*, hxEvent_t, hxEvent_t) { NS; }
hxError_t __hxPushCallConfiguration(dim3, dim3, size_t, hxStream_t) { NS; }
hxError_t __hxPopCallConfiguration(dim3*, dim3*, size_t*, hxStream_t*) { NS; }
hxError_t hxLaunchKernel(const void*, dim3, dim3, void**, size_t, hxStream_t) { NS; }
void** __hxRegisterFatBinary(const void*) { static void* h = nullptr; return &h; }
void __hxRegisterFunction(void**, const char*, char*, const char*, int, void*, void*, dim3*, dim3*, int*) {}
void __hxRegisterVar(void**, char*, char*, const char*, int, size_t, int, int) {}
void __hxUnregisterFatBinary(void**) {}
hxError_t hxModuleLoadData(hxModule_t*, const void*) { NS; }
hxError_t hxModuleUnload(hxModule_t) { NS; }
hxError_t hxModuleGetFunction(hxFunction_t*, hxModule_t, const char*) { NS; }
hxError_t hxModuleLaunchKernel(hxFunction_t, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                               hxStream_t, void**, void**) { NS; }
}

namespace hx::testing {
hxError_t reloadConfiguration() { NS; }
hxError_t loadTopologyFile(const std::string&) { NS; }
hxError_t loadTopologyText(const std::string&) { NS; }
hxError_t setFaults(const std::string&) { NS; }
void clearFaults() {}
void setLazyAllocThreshold(size_t) {}
size_t deviceMemoryInUse(int) { return 0; }
void enableTrace(bool) {}
std::vector<TraceRecord> traceRecords() { return {}; }
void clearTrace() {}
}  // namespace hx::testing
