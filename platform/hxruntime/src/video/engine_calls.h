// The calls of the video and JPEG engines that HX_FAULTS items may name: the
// one list that registry.cpp registers and every gate names its call from.
#pragma once

#include "hxtopology/gated_calls.h"

namespace hxvid {

inline constexpr const char* kGatedCallNames[] = {
    "hxVpudOpen",     "hxVpudClose",   "hxVpudCtrl",      "hxVpudPutFrame",    "hxVpudGetFrame",
    "hxVpueOpen",     "hxVpueClose",   "hxVpueCtrl",      "hxVpuePutFrame",    "hxVpueGetFrame",
    "hxVpuAlloc",     "hxJpegDecOpen", "hxJpegDecConfig", "hxJpegDec",         "hxJpegDecBatched",
    "hxJpegDecClose", "hxJpegEncOpen", "hxJpegEncConfig", "hxJpegEncPutFrame", "hxJpegEncGetOutput",
    "hxJpegEncClose"};
// The controls, also named by their code ("hxVpudCtrl.14").
inline constexpr const char* kNumberedCallNames[] = {"hxVpudCtrl.", "hxVpueCtrl."};

// A call of the list, named by its string literal: gate("hxVpudOpn") does
// not compile.
using GatedCall = hxcfg::ListedCall<kGatedCallNames>;

}  // namespace hxvid
