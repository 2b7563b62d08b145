// A test-only reference for the pooling lowerings: direct max pooling over int64 values, and an
// evaluator of the instructions the lowerings emit (pad, max pooling, integer-step ROI resize,
// nearest upsampling composite and reshape, the unfolding of channel quarters, a join along C,
// slice-fill, move and element-wise extremes), all in NHWC order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "inst/stencil2d_inst.h"
#include "inst/tensor.h"

namespace qxdk::testing {

/// Max pooling of `in` (extent `dims`) by `window`; a window on padding alone gives -128.
std::vector<int64_t> ReferenceMaxPooling(const std::vector<int64_t>& in, const T4<uint32_t>& dims,
                                         const WindowParams& window);

/// The values of the tensors of one evaluation.
class PoolingEvaluator {
 public:
  void Set(const Tensor& tensor, std::vector<int64_t> values) { values_[&tensor] = std::move(values); }
  const std::vector<int64_t>& Get(const Tensor& tensor);
  /// Evaluates the instructions in list order; a kind it does not know fails the test.
  void Run(const std::vector<std::shared_ptr<Inst>>& insts);

 private:
  std::map<const Tensor*, std::vector<int64_t>> values_;
};

}  // namespace qxdk::testing
