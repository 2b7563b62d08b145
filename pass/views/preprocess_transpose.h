// Services of the V31 transpose decomposition: tensors with two axes exchanged and reorders to a
// layout series.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
class V31Config;
}  // namespace qxdk

namespace qxdk::pass {

/// A new root feature copied from `source`, named the source's name followed by `suffix`, with
/// axes `i` and `j` exchanged when they differ (aligned and DDR dims follow the source's layout).
std::shared_ptr<Tensor> MakeSwappedFeatureTensor(const std::shared_ptr<Tensor>& source, const std::string& suffix,
                                                 uint32_t i, uint32_t j);

/// What one decomposition works with: the march and the instructions made so far, in order.
struct TransposeSplitContext {
  const V31Config& v31;
  std::vector<std::shared_ptr<Inst>>& made;
};

/// `tensor` itself when its layout series is `series`; else the tensor reached by a reorder to
/// series 0 (suffix "_2h16w8c") when it is not of series 0, then one to `series` (`suffix`) when
/// still needed. Every reorder made ("Reorder_" + source name + suffix) is appended to the list.
std::shared_ptr<Tensor> ReorderToLayoutSeries(TransposeSplitContext& context, const std::shared_ptr<Tensor>& tensor,
                                              uint32_t series, const std::string& suffix);

}  // namespace qxdk::pass
