// Fuzz target: the fault list of the runtime stand-ins (HX_FAULTS), then a
// few hundred calls, copies and kernels counted against what it parsed. A
// corrupted copy must name a word inside the copy.
//
// Input: the fault text, then (after a NUL byte, when there is one) the
// script of events: each byte chooses a call name, a copy size or a kernel.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"

#include "hxtopology/faults.h"
#include "hxtopology/gated_calls.h"

namespace {
const char* const kNames[] = {"hxMalloc",   "hxMemcpy",  "hxSetDevice",    "hxVpudCtrl.14",
                              "tellisInit", "hxJpegDec", "hxLaunchKernel", "hxFree"};
// The names the stand-in libraries would register.
const hxcfg::GatedCalls kGatedCalls{
    {"hxMalloc", "hxMemcpy", "hxSetDevice", "hxVpudCtrl", "tellisInit", "hxJpegDec", "hxLaunchKernel", "hxFree"},
    {"hxVpudCtrl."}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(data, 0, size);
  const size_t spec_len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  const std::string spec(text, spec_len);

  hxcfg::Faults faults(999);
  std::string err;
  const bool ok = faults.parse(spec, err);
  if (!ok) {
    FUZZ_CHECK(!err.empty());
    FUZZ_CHECK(!faults.active());
    return 0;
  }
  FUZZ_CHECK(faults.spec() == spec);

  const uint8_t* script = nul ? static_cast<const uint8_t*>(nul) + 1 : data + size;
  const uint8_t* end = data + size;
  for (int round = 0; round < 4 && script < end; ++round) {
    for (const uint8_t* p = script; p < end; ++p) {
      const uint8_t b = *p;
      switch (b & 3) {
        case 0:
        case 1: {
          const int code = faults.on_call(kNames[(b >> 2) % (sizeof kNames / sizeof kNames[0])]);
          FUZZ_CHECK(code >= 0);
          break;
        }
        case 2: {
          const size_t bytes = static_cast<size_t>(b >> 2) * 3;
          size_t word = ~size_t{0};
          if (faults.on_copy(bytes, word)) {
            FUZZ_CHECK(bytes > 0);
            if (bytes >= 4) FUZZ_CHECK(word * 4 + 4 <= bytes);
          }
          break;
        }
        default:
          FUZZ_CHECK(faults.on_kernel() >= 0);
          break;
      }
    }
  }
  faults.clear();
  FUZZ_CHECK(!faults.active());
  return 0;
}
