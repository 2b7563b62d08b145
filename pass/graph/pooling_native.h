// The native lowering of one pooling and the chain of smallest supported poolings that reduces a
// pooling input to one pixel.
#pragma once

#include <memory>
#include <vector>

#include "inst/inst.h"
#include "inst/pool_insts.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Appends `pooling` when the march runs its window, else a chain of poolings of the smallest
/// supported kernel, stride and padding that ends in the pooling's own output (one change).
void SplitPoolingIntoChain(const std::shared_ptr<Inst>& pooling, std::vector<std::shared_ptr<Inst>>& result,
                           PassManager& pm);

/// A first-generation global average pooling above 7x7 as a pooling with four inputs: the feature,
/// a fetch buffer, a fully connected weight summing each channel lane and its encoded bias.
void LowerLargeGlobalAveragePooling(PassManager& pm, const std::shared_ptr<Inst>& pooling);

/// Appends `pooling` as a depthwise convolution with one averaging filter per channel over its
/// window, stride and padding; a pooling that requantises gives the convolution its quantisation
/// record (one change).
void ConvertToAveragingDepthwise(PassManager& pm, PoolingInst& pooling, const std::shared_ptr<Inst>& self,
                                 std::vector<std::shared_ptr<Inst>>& out);

}  // namespace qxdk::pass
