// Fuzz target: codecmill's command line (ParseArgs).
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"

#include "codecperf/codecmill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = fuzz_input::command_words("codecmill", data, size);

  std::vector<char*> argv = fuzz_input::argv_of(words);
  argv.push_back(nullptr);
  args a;
  if (!ParseArgs(static_cast<int>(words.size()), argv.data(), a)) return 0;
  FUZZ_CHECK(a.decoder_rp >= 0 && a.encoder_rp >= 0);
  CountsWithinLimits(a);
  // Each -o names at most as many outputs as a run may have stages, whatever
  // count was asked for.
  FUZZ_CHECK(a.dec_outputs.size() <= words.size() * kMaxDecoders);
  for (const auto& o : a.dec_outputs) FUZZ_CHECK(!o.empty());
  for (const auto& [codec, outs] : a.enc_outputs) {
    FUZZ_CHECK(outs.size() <= words.size() * kMaxEncoders);
    for (const auto& o : outs) FUZZ_CHECK(!o.empty());
  }
  return 0;
}
