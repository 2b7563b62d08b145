// Shapes of the model front ends onto T4: a shape of any rank is right-aligned onto n, h, w, c.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// Writes the last four elements of `shape` into `defaults` right-aligned (the last one is c,
/// then w, h and n) and returns the updated `defaults`. Directions the shape does not reach keep
/// their value; elements before the last four are ignored. {3, 224, 224} onto 1x1x1x1 gives
/// 1x3x224x224.
T4<int32_t> FillT4FromShapeTail(const std::vector<int32_t>& shape, T4<int32_t>& defaults);

}  // namespace qxdk
