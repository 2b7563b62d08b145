// The two softmax lowerings behind PassTransformSoftmax: the first generation's int8 form with
// folded widths and a CPU-side division, and the second generation's six-Inst decomposition.
#pragma once

#include <memory>
#include <vector>

#include "inst/lut_insts.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Rewrites every int8, shape-preserving softmax of at most 4096 channels in `pm.insts_` into a
/// channel maximum, a width fold, a subtracting convolution, an exponent table, a channel sum and
/// a SoftmaxDivSumInst; one change per lowered softmax. An argmax reading a softmax's input is
/// moved ahead of the softmax and its result reused.
void LowerSoftmaxFirstGeneration(PassManager& pm);

/// Appends to `insts` the move, channel maximum, subtraction, exponent table, channel sum and
/// division that replace `softmax`, and counts one change.
void LowerSoftmaxSecondGeneration(PassManager& pm, std::vector<std::shared_ptr<Inst>>& insts,
                                  SoftmaxOutputInst& softmax);

}  // namespace qxdk::pass
