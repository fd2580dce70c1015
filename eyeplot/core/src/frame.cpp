/*
 * Finds the cell grid of a mesh from its coordinate shape, trying one cell per quad before one
 * value per grid point.
 */
#include "eyeplot/frame.hpp"

namespace eyeplot {

std::optional<MeshCells> mesh_cells(std::size_t coord_rows, std::size_t coord_cols, std::size_t value_count) {
  if (coord_rows >= 2 && coord_cols >= 2 && (coord_rows - 1) * (coord_cols - 1) == value_count)
    return MeshCells{coord_rows - 1, coord_cols - 1};
  if (coord_rows * coord_cols == value_count && value_count > 0) return MeshCells{coord_rows, coord_cols};
  return std::nullopt;
}

}  // namespace eyeplot
