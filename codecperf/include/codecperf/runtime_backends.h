// The runtime video back ends of codecmill (chosen with -qvs): a decoder and
// an encoder stage over the runtime's video engine.
#pragma once

#include "codecperf/runtime_decoder.h"
#include "codecperf/runtime_encoder.h"

// Initialises the GPU runtime once for the run.
void runtime_init();
