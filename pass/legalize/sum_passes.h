// The rewrites of sums and channel sums that the pass list runs through PassOptimizeSumC,
// PassProcessChannelSum and PassProcessSum.
#pragma once

#include <memory>

#include "inst/conv_insts.h"
#include "inst/pool_insts.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// The 1x1 convolution with all weights 1 that replaces `sum` (a sum over the channels feeding
/// exactly one element-wise instruction that works on more channels than the sum keeps), or null
/// when the sum stays. Changes the bias shift of the sum's quantisation record to 0.
std::shared_ptr<ConvInst> SumToConvV31(PassManager& pm, SumInst& sum);

/// Replaces every channel sum of the list, in place, by a 1x1 convolution with one output
/// channel and all weights 1 (the first generation has no channel-sum unit).
void ChannelSumToConvQ7(PassManager& pm);

}  // namespace qxdk::pass
