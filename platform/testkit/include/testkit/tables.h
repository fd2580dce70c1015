// Tests that walk a large table of cases (random argument vectors, every
// allocation of a request refused in turn, ...): one build walks each table
// whole, the others a sample spread over it, so every build's run stays short
// while one build still tries every case. CMake's SUITE_WALK_WHOLE chooses:
// ON in the plain build, OFF in the sanitizer builds, whose runs are several
// times slower.
#pragma once

#include <cstddef>

namespace testkit {

// True when this build walks every table whole.
bool walk_whole();

// Whether the walk of a table of `size` cases takes case `k` (0 <= k < size):
// every case when walk_whole() or `sample` >= `size`, else `sample` cases
// spread evenly over the table, the first among them.
bool walk_takes(size_t k, size_t size, size_t sample);

}  // namespace testkit
