// Geometry of a heat-map refresh.
#pragma once

#include <cstddef>
#include <optional>

namespace eyeplot {

struct MeshCells {
  std::size_t rows, cols;
};

// Cells of an existing mesh, given the shape of its coordinate grid and the
// number of values it holds: a cell per grid quad (coordinates one larger than
// the values) or a value per grid point. nullopt when neither fits.
std::optional<MeshCells> mesh_cells(std::size_t coord_rows, std::size_t coord_cols, std::size_t value_count);

}  // namespace eyeplot
