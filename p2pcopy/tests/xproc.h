#pragma once
#include <cstdint>
namespace sdmatest {
// GPU memory of the topology both processes of the cross-process test build.
constexpr uint64_t kXprocVram = 32ull << 20;
}  // namespace sdmatest
