// Folding a vector over the real axes of a tensor into its four hardware axes N, H, W, C through
// a dim-vector mapper.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// The product of `values` per hardware axis that `mapper` names; 1 for an axis nothing maps to
/// (the four-axis shape of a dim vector). An entry above 3 is "invalid index for direction ".
T4<int32_t> FoldByMapper(const std::vector<int32_t>& mapper, const std::vector<uint32_t>& values);

/// As FoldByMapper, but an axis nothing maps to stays 0.
T4<int32_t> FoldByMapperZeroDefault(const std::vector<int32_t>& mapper, const std::vector<uint32_t>& values);

}  // namespace qxdk
