// The channel maximum of an int8 feature wider than the 64 channels one first-generation channel
// maximum reduces.
#pragma once

#include <memory>
#include <vector>

#include "inst/inst.h"

namespace qxdk::pass {

/// The Insts, in execution order, that reduce `x` (N, H, W, C) to one maximum per group of 64
/// channels in `out` (N, H, W, ceil(C / 64)). The caller appends them and reduces `out` with an
/// ordinary channel maximum. When W is 1 and the last group has more than one channel no Inst
/// writes `out`: `out` is replaced by the tensor that holds the group maxima.
std::vector<std::shared_ptr<Inst>> LowerWideChannelMax(std::shared_ptr<Tensor> x, std::shared_ptr<Tensor>& out);

}  // namespace qxdk::pass
