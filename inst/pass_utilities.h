// Small services of the instruction core that the graph and lowering passes share: the largest
// difference of two per-channel shift vectors and the lookup of a tensor among equivalent sets.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "inst/tensor.h"

namespace qxdk {

/// Sets of tensors holding the same data (the input and output of a reorder or a move).
using EquivalentTensorSets = std::vector<std::set<const Tensor*>>;

/// max over i of vec1[i] - vec2[i], starting from -128; the vectors must have the same length.
int32_t MaxShiftDifference(const std::vector<int8_t>& vec1, const std::vector<int8_t>& vec2);

/// The set that holds `tensor`, or sets.end(); a tensor in two sets is an internal error.
EquivalentTensorSets::const_iterator FindEquivalentSet(const EquivalentTensorSets& sets, const Tensor* tensor);

}  // namespace qxdk
