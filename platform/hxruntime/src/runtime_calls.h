// The calls of the runtime that HX_FAULTS items may name: the one list that
// runtime.cpp registers and every HX_GATE names its call from.
#pragma once

#include "hxtopology/gated_calls.h"

namespace hxrt {

inline constexpr const char* kGatedCallNames[] = {"hxInit",
                                                  "hxGetDeviceCount",
                                                  "hxSetDevice",
                                                  "hxGetDevice",
                                                  "hxGetSubDeviceCount",
                                                  "hxSetSubDevice",
                                                  "hxDeviceSynchronize",
                                                  "hxDeviceCanAccessPeer",
                                                  "hxExtGetLinkTypeAndHopCount",
                                                  "hxMalloc",
                                                  "hxExtMallocWithFlags",
                                                  "hxFree",
                                                  "hxMallocHost",
                                                  "hxFreeHost",
                                                  "hxMallocManaged",
                                                  "hxMallocPitch",
                                                  "hxMemcpy",
                                                  "hxMemcpyAsync",
                                                  "hxMemset",
                                                  "hxMemsetAsync",
                                                  "hxStreamCreate",
                                                  "hxStreamDestroy",
                                                  "hxStreamSynchronize",
                                                  "hxLaunchHostFunc",
                                                  "hxEventCreate",
                                                  "hxEventDestroy",
                                                  "hxEventRecord",
                                                  "hxEventSynchronize",
                                                  "hxEventElapsedTime",
                                                  "__hxPushCallConfiguration",
                                                  "__hxPopCallConfiguration",
                                                  "hxLaunchKernel",
                                                  "hxModuleLoadData",
                                                  "hxModuleUnload",
                                                  "hxModuleGetFunction",
                                                  "hxModuleLaunchKernel"};

// A call of the list, named by its string literal: HX_GATE("hxMaloc") does
// not compile.
using GatedCall = hxcfg::ListedCall<kGatedCallNames>;

}  // namespace hxrt
