// The walk of a large table: whole in the build that walks tables whole, a
// spread sample of the asked size elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "testkit/streams.h"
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

// The stream cases' sample shows every value of the product (the size past
// a float's precision aside: the whole walk alone), and the sanitizer
// builds' smaller one is its start.
TEST(StreamAxes, TheSampleShowsEveryValueAndTheSmallerOneIsItsStart) {
  if (testkit::streams_whole()) GTEST_SKIP() << "SUITE_STREAMS_WHOLE=1: the walk takes every cell";
  std::set<std::string> all, shown;
  for (const auto& c : testkit::axis_cells())
    if (c.size != "float")
      for (const std::string& v : testkit::axis_values(c)) all.insert(v);
  const auto sample = testkit::axis_walk(testkit::kAxisSample);
  for (const testkit::AxisCell* c : sample)
    for (const std::string& v : testkit::axis_values(*c)) shown.insert(v);
  EXPECT_EQ(shown, all);
  EXPECT_EQ(sample.size(), testkit::kAxisSample);
  const auto smaller = testkit::axis_walk(testkit::kAxisSampleSanitized);
  ASSERT_EQ(smaller.size(), testkit::kAxisSampleSanitized);
  EXPECT_TRUE(std::equal(smaller.begin(), smaller.end(), sample.begin()));
}

}  // namespace
