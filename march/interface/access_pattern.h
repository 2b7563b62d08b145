// Access patterns: building a walk from unit, counts, strides and direction order, merging the
// levels that continue one another, and finding the levels a transfer must be cut along.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "march/interface/march_types.h"

namespace qxdk {

/// The unit (no directions, `unit_bytes`, stride 1), then one level per direction of `order`
/// (innermost first) with its count and stride; levels of count 1 are kept.
AccessPattern MakeAccessPattern(uint32_t unit_bytes, const T4<uint32_t>& counts, const T4<uint32_t>& strides,
                                const std::array<int32_t, 4>& order);

/// Keeps the unit; drops later levels of count 1; folds a level whose stride is count x stride of
/// the last kept level into that level (its first direction appended, the counts multiplied).
AccessPattern MergeAccessPattern(const AccessPattern& pattern);

/// Directions (innermost first) along which a transfer must be cut: each level after the merged
/// unit takes the next hardware level whose limit exceeds its stride, or is cut when none is left.
/// With `overlap`, a level whose stride is below the contiguous run so far is cut without a limit.
std::vector<uint32_t> ReduceAccessPattern(const AccessPattern& pattern, const std::vector<uint32_t>& stride_limits,
                                          bool overlap);

// The patterns of a tensor's region read the tensor: GetSramAccessPattern and GetDdrAccessPattern
// are in march/march_config_common.h.

}  // namespace qxdk
