/*
 * Holds per-pattern raw eye values and their absolute differences between adjacent DAC rows, and
 * sums those differences across patterns. column_update refreshes one column of one pattern and
 * rebuilds the all-pattern sum, while pair sums two chosen pattern values. Both sums are then
 * smoothed by a three-row running sum.
 */
#include "eyescope/eye_matrices.hpp"

#include <cmath>

namespace eyescope {

// The difference matrices have one row fewer than raw, since each row compares raw rows r and r+1.
EyeMatrices::EyeMatrices(std::size_t patterns, std::size_t dac_steps, std::size_t phs_steps)
    : raw_(patterns, dac_steps, phs_steps),
      diff_(patterns, dac_steps > 0 ? dac_steps - 1 : 0, phs_steps),
      combined_(dac_steps > 0 ? dac_steps - 1 : 0, phs_steps) {}

// Rows from 2 up to rows - keep_top - 1 become the sum of their neighbours, read from an
// unmodified copy. Rows 0 and 1 and the last keep_top rows stay as they are, so 6 rows with
// keep_top 1 smooth rows 2..4.
void smooth_rows(Matrix& m, std::size_t keep_top) {
  if (m.rows < 3 + keep_top) return;
  const Matrix before = m;
  for (std::size_t r = 2; r + keep_top < m.rows; ++r) {
    for (std::size_t c = 0; c < m.cols; ++c) m.at(r, c) = before.at(r - 1, c) + before.at(r, c) + before.at(r + 1, c);
  }
}

const Matrix& EyeMatrices::column_update(std::size_t p, std::size_t col) {
  for (std::size_t r = 0; r < diff_.rows; ++r)
    diff_.at(p, r, col) = std::fabs(raw_.at(p, r + 1, col) - raw_.at(p, r, col));
  Matrix sum(diff_.rows, diff_.cols);
  const std::size_t cells = sum.v.size();
  for (std::size_t q = 0; q < diff_.n; ++q) {
    const double* slice = diff_.v.data() + q * cells;
    for (std::size_t i = 0; i < cells; ++i) sum.v[i] += slice[i];
  }
  smooth_rows(sum, 1);
  combined_ = std::move(sum);
  return combined_;
}

PairSum EyeMatrices::pair(const std::vector<std::int64_t>& patterns, std::int64_t a, std::int64_t b) const {
  PairSum out;
  bool have_a = false, have_b = false;
  Matrix sum(diff_.rows, diff_.cols);
  const std::size_t cells = sum.v.size();
  for (std::size_t q = 0; q < patterns.size() && q < diff_.n; ++q) {
    if (patterns[q] != a && patterns[q] != b) continue;
    (patterns[q] == a ? have_a : have_b) = true;
    const double* slice = diff_.v.data() + q * cells;
    for (std::size_t i = 0; i < cells; ++i) sum.v[i] += slice[i];
  }
  // The pair is absent unless both values occur among the patterns.
  if (!have_a || !have_b) return out;
  smooth_rows(sum, 2);
  out.present = true;
  out.sum = std::move(sum);
  return out;
}

std::optional<PairSums> EyeMatrices::pair_sums(const std::vector<std::int64_t>& patterns, bool dfe_bypassed) const {
  if (dfe_bypassed || patterns.size() <= 2) return std::nullopt;
  return PairSums{pair(patterns, 6, 4), pair(patterns, 2, 0)};
}

}  // namespace eyescope
