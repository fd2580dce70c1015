// Runtime video back ends: the run-time initialisation and the factories the
// run uses with -qvs. The stages are in runtime_decoder.cpp and
// runtime_encoder.cpp.
#include "codecperf/runtime_backends.h"

#include "hx/hx_runtime.h"

void runtime_init() { hxInit(0); }

std::shared_ptr<Decoder_b> make_runtime_decoder(unsigned index) { return std::make_shared<Decoder_QV>(index); }
std::shared_ptr<Encoder_b> make_runtime_encoder() { return std::make_shared<Encoder_Qv>(); }
