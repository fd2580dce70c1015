// The calls of the runtime that HX_FAULTS items may name: the one list that
// runtime.cpp registers and every exported call names its call from
// (hxrt::entry).
#pragma once

#include "hxtopology/gated_calls.h"

namespace hxrt {

// Every exported call names itself to hxrt::entry as a GatedCall, which only accepts a literal
// found in this array, so a new exported call needs its name added here. runtime.cpp builds the
// calls that HX_FAULTS items may name from this array. Runtime::gate passes the same string to the
// fault plan, and CallTrace records the call under it. Renaming an entry therefore changes both
// what fault specs must say and what trace lines show. Being an inline variable, the array has one
// definition across all translation units.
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

// A call of the list, named by its string literal: hxrt::entry("hxMaloc", ...) does
// not compile.
using GatedCall = hxcfg::ListedCall<kGatedCallNames>;

}  // namespace hxrt
