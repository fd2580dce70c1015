// The eye sweep's matrices: the raw correlation ratios per pattern, DAC row and
// phase column, their row-to-row differences, the smoothed sum over all
// patterns that the live plot shows, and the 1X/0X pair sums. Plain arithmetic
// on row-major arrays of doubles; no register access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace eyescope {

// A row-major rows x cols matrix.
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> v;
  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), v(r * c, 0.0) {}
  double& at(std::size_t r, std::size_t c) { return v[r * cols + c]; }
  double at(std::size_t r, std::size_t c) const { return v[r * cols + c]; }
};

// A stack of n equal matrices, row-major (n, rows, cols).
struct Stack {
  std::size_t n = 0, rows = 0, cols = 0;
  std::vector<double> v;
  Stack() = default;
  Stack(std::size_t count, std::size_t r, std::size_t c) : n(count), rows(r), cols(c), v(count * r * c, 0.0) {}
  double& at(std::size_t p, std::size_t r, std::size_t c) { return v[(p * rows + r) * cols + c]; }
  double at(std::size_t p, std::size_t r, std::size_t c) const { return v[(p * rows + r) * cols + c]; }
};

// One pattern pair sum (1X: patterns 6 and 4; 0X: patterns 2 and 0). A pair
// with a pattern missing has no matrix: it stands for an empty (0, rows, cols)
// stack.
struct PairSum {
  bool present = false;
  Matrix sum;
};

// The pair sums, formed only when the DFE is not bypassed and more than two
// patterns were swept.
struct PairSums {
  PairSum one_x, zero_x;
};

class EyeMatrices {
 public:
  // patterns x dac_steps x phs_steps raw cells, all 0.
  EyeMatrices(std::size_t patterns, std::size_t dac_steps, std::size_t phs_steps);

  double& raw(std::size_t p, std::size_t row, std::size_t col) { return raw_.at(p, row, col); }
  const Stack& raw() const { return raw_; }
  const Stack& diff() const { return diff_; }
  // The smoothed sum over all patterns as left by the last column update
  // (all 0 before the first).
  const Matrix& combined() const { return combined_; }

  // After the DAC loop of column `col` of pattern position `p`: the
  // differences of that column, then the smoothed sum over all patterns.
  const Matrix& column_update(std::size_t p, std::size_t col);

  // The 1X/0X pair sums for the swept pattern values, or nothing when
  // `dfe_bypassed` or at most two patterns were swept.
  std::optional<PairSums> pair_sums(const std::vector<std::int64_t>& patterns, bool dfe_bypassed) const;

 private:
  PairSum pair(const std::vector<std::int64_t>& patterns, std::int64_t a, std::int64_t b) const;

  Stack raw_;        // P x D x N
  Stack diff_;       // P x (D-1) x N
  Matrix combined_;  // (D-1) x N
};

// Three-row sums: every row r in [2, rows - 1 - keep_top) becomes the sum of
// rows r - 1, r and r + 1 as they were before; the others keep their values.
// The live sum keeps its last row (keep_top 1), the pair sums their last two.
void smooth_rows(Matrix& m, std::size_t keep_top);

}  // namespace eyescope
