// Region ordering for maps and sets keyed by a region, and the region that a strided slice's
// sampled positions cover inside a given region.
#pragma once

#include "common/t4.h"

namespace qxdk {

/// Strict lexicographic order over coord (signed n, h, w, c), then size (unsigned n, h, w, c).
bool CoordinateKeyLess(const Roi& lhs, const Roi& rhs);

/// The smallest region holding every position begin + k * step below end that lies in `roi`.
/// A direction with step 0 samples begin only: its step becomes 1 and its end at most begin + 1.
/// A direction without any sampled position inside `roi` gets extent 0.
Roi StridedSliceRoi(const Roi& roi, const T4<uint32_t>& begin, T4<uint32_t>& end, T4<uint32_t>& step);

/// The comparison object of std::map and std::set keyed by a region.
struct CoordinateKeyCompare {
  bool operator()(const Roi& lhs, const Roi& rhs) const { return CoordinateKeyLess(lhs, rhs); }
};

}  // namespace qxdk
