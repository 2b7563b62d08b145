// The split record of one tensor stored compressed in DDR: how its loads and stores cut it.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace qxdk {

class Tensor;

/// One root tensor moved by loads and stores of accelerator segments ("tensor split info record").
/// Arrays indexed by order index: position i describes direction order[i].
struct TensorSplitInfo {
  Tensor* tensor = nullptr;  ///< the root; not owned
  bool compressed = false;   ///< still a candidate for compressed storage
  /// Directions outermost first: the layout's dimension order read from the outermost dimension.
  std::array<int32_t, 4> order{0, 1, 2, 3};
  /// Every access so far covers the whole DDR extent of direction order[i].
  std::array<bool, 4> full_extent{true, true, true, true};
  std::array<bool, 4> split_candidate{false, true, true, true};
  /// The start and end coordinates of every access along order[i].
  std::array<std::set<int32_t>, 4> boundaries;
  /// One entry per coordinate of the real extent along order[i]; 1 until an access touches it.
  std::array<std::vector<uint8_t>, 4> untouched;
};

}  // namespace qxdk
