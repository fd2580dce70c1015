// Runtime video back ends: the run-time initialisation. The stages and their
// factories are in runtime_decoder.cpp and runtime_encoder.cpp.
#include "codecperf/runtime_backends.h"

#include "hx/hx_runtime.h"

void runtime_init() { hxInit(0); }
