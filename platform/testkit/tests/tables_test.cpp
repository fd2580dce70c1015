// The walk of a large table: whole in the build that walks tables whole, a
// spread sample of the asked size elsewhere.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "testkit/tables.h"

namespace {

TEST(TableWalk, WholeOrASpreadSample) {
  struct Row {
    size_t size, sample;
    size_t sampled;  // cases taken when the build samples
  };
  const Row rows[] = {{2000, 100, 100}, {2000, 150, 150}, {90, 30, 30}, {91, 30, 30},
                      {10, 10, 10},     {10, 50, 10},     {1, 1, 1},    {5, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " cases, sample " << r.sample);
    std::vector<size_t> taken;
    for (size_t k = 0; k < r.size; ++k)
      if (testkit::walk_takes(k, r.size, r.sample)) taken.push_back(k);
    EXPECT_EQ(taken.size(), testkit::walk_whole() ? r.size : r.sampled);
    if (r.sampled > 0) {
      ASSERT_FALSE(taken.empty());
      EXPECT_EQ(taken.front(), 0u);
      // Spread: the last case taken lies in the table's last stretch.
      EXPECT_GE(taken.back() + (r.size + r.sample - 1) / r.sample, r.size);
    }
  }
}

}  // namespace
