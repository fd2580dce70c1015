// Factories of the runtime video back ends.
#include "codecperf/runtime_backends.h"

#include <cstdio>

#include "hx/hx_runtime.h"

void RuntimeInit() { hxInit(0); }

std::shared_ptr<Decoder_b> MakeRuntimeDecoder(unsigned) {
  std::printf("Error: the runtime video decoder is not available in this build\n");
  return nullptr;
}

std::shared_ptr<Encoder_b> MakeRuntimeEncoder() {
  std::printf("Error: the runtime video encoder is not available in this build\n");
  return nullptr;
}
