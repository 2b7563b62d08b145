// A test-only evaluator of the instructions that only move data: transposes (over the dim
// vector), reinterpreting views (mode 7: the same elements in N, H, W, C memory order with other
// dims), moves and whole-tensor slice-fills. It shows whether a rewrite kept every element where
// the model put it.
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
