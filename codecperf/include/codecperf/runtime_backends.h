// The runtime video back ends of codecmill (chosen with -qvs).
#pragma once

#include <memory>

#include "codecperf/stage.h"

// Initialises the GPU runtime once for the run.
void RuntimeInit();
std::shared_ptr<Decoder_b> MakeRuntimeDecoder(unsigned index);
std::shared_ptr<Encoder_b> MakeRuntimeEncoder();
