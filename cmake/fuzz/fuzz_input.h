// What the fuzz targets share: a check whose failure is a finding, and the
// words of a command line given as bytes separated by NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Aborts (a finding for libFuzzer) when `cond` does not hold.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz_input {

// `program` followed by the words of `data` separated by NUL bytes. A last
// word without its NUL counts; an empty input is one empty word.
inline std::vector<std::string> command_words(const char* program, const uint8_t* data, size_t size) {
  std::vector<std::string> words{program};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty() || size == 0) words.push_back(word);
  return words;
}

// An argument vector pointing into `words`, without the closing null pointer.
inline std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return argv;
}

}  // namespace fuzz_input
