// A test-only evaluator of the instructions that only move data: transposes (over the dim
// vector), views (mode 7: the same elements in N, H, W, C memory order with other dims; mode 9:
// N, H, W reshaped in order with C kept; mode 8: N, H, C reshaped in order with W kept; modes 1
// to 6: two axes exchanged), joins and splits along one axis, moves, slice-fills that cut one box
// into a whole output, NHWC reinterpreting reshapes, folds of 2 x 2 blocks into the channels and
// out of them, 1 x 1 convolutions that permute, widen by zeros or narrow the channels, and elementwise instructions
// whose other operands hold one element (the full operand's order passes through). Buffer inputs are ignored. It shows
// whether a rewrite kept every element where the model put it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::testing {

using ElementOrder = std::vector<int64_t>;
using TensorValues = std::map<const Tensor*, ElementOrder, pass::TensorIdLess>;

/// `first`, `first` + 1, ... for every element of `tensor`'s dim vector.
ElementOrder DistinctValues(const Tensor& tensor, int64_t first);

/// Runs `insts` in order over `values` (which holds the graph inputs) and returns every tensor's
/// values; an instruction it cannot run is a test failure.
TensorValues EvaluateDataMoves(const std::vector<std::shared_ptr<Inst>>& insts, TensorValues values);

}  // namespace qxdk::testing
