// Fuzz target: codecmill's command line (ParseArgs).
//
// Input: the arguments after the program name, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"

#include "codecperf/codecmill.h"

namespace {
constexpr long kMaxInstances = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = fuzz_input::command_words("codecmill", data, size);

  // "-decoder_rp N" with "-o name%d" names N outputs: a million of them is
  // what was asked for, not a fault of the parser, so such lines are left out.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i].compare(0, 11, "-decoder_rp") != 0 && words[i].compare(0, 11, "-encoder_rp") != 0) continue;
    if (std::strtol(words[i + 1].c_str(), nullptr, 10) > kMaxInstances) return -1;
  }

  std::vector<char*> argv = fuzz_input::argv_of(words);
  argv.push_back(nullptr);
  args a;
  if (!ParseArgs(static_cast<int>(words.size()), argv.data(), a)) return 0;
  FUZZ_CHECK(a.decoder_rp >= 0 && a.encoder_rp >= 0);
  for (const auto& o : a.dec_outputs) FUZZ_CHECK(!o.empty());
  for (const auto& [codec, outs] : a.enc_outputs) {
    for (const auto& o : outs) FUZZ_CHECK(!o.empty());
  }
  return 0;
}
