// codecmill: decodes one input many times and re-encodes every channel,
// reporting the rates of every stage.
#include "codecperf/codecmill.h"

int main(int argc, char** argv) { return CodecmillMain(argc, argv); }
