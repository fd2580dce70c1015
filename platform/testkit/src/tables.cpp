#include "testkit/tables.h"

namespace testkit {

bool walk_whole() { return TESTKIT_WALK_WHOLE != 0; }

bool walk_takes(size_t k, size_t size, size_t sample) {
  if (walk_whole() || sample >= size) return true;
  // The first case of each of `sample` equal stretches of the table.
  return k == 0 ? sample > 0 : k * sample / size != (k - 1) * sample / size;
}

}  // namespace testkit
