// The pooling rewrites of the lowering passes that the pooling preprocessing calls: the four
// per-pooling callbacks of the transform chain and the two whole-graph steps of the second
// generation.
#pragma once

#include <memory>
#include <vector>

#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Removes a 1x1 pooling that copies its input, replaces another 1x1 pooling by a pad, a resize
/// or a slice, and decomposes a max pooling with a one-wide kernel; returns what replaces it.
std::vector<std::shared_ptr<Inst>> LowerOneWidePooling(PassManager& pm, const std::shared_ptr<Inst>& pooling);
/// Moves the padding the march's pooling cannot take into a pad in front of the pooling.
std::vector<std::shared_ptr<Inst>> LegalizePoolingPadding(PassManager& pm, const std::shared_ptr<Inst>& pooling);
/// Runs a max pooling with a stride above 2 at a smaller stride and fetches every r-th output.
std::vector<std::shared_ptr<Inst>> ReduceLargePoolingStride(PassManager& pm, const std::shared_ptr<Inst>& pooling);
/// The instructions of the natively supported form of a pooling.
std::vector<std::shared_ptr<Inst>> LowerPoolingToNative(PassManager& pm, const std::shared_ptr<Inst>& pooling);

/// Over the whole list: the border outputs that poolings compute from padding alone come from pad
/// instructions instead.
void PeelPoolingPaddingOutputs(PassManager& pm);
/// Over the whole list: every int16 max pooling becomes the pad, slice, kernel and move steps the
/// hardware runs.
void DecomposeInt16MaxPooling(PassManager& pm);

}  // namespace qxdk::pass
