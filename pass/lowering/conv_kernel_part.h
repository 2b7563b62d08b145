// One part of a convolution cut along its kernel: a copy that applies only the kernel rows and
// columns of one region and hands a 32-bit partial sum on to the next part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/report.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {

/// What the bundling step cuts the kernel for; it selects the name suffix only.
enum class KernelPartKind : uint8_t {
  kSmallKernel,   ///< "_small_kernel@h<row>w<column>"
  kSparseKernel,  ///< "_sparse_kernel@h<row>w<column>"
  kDilatedTap,    ///< "_dilated_tap@h<row>w<column>": one tap of a dilated kernel
};

/// The part of `conv` over the weight region `kroi` (N whole; C whole, or the channels of `input`
/// when that holds some of conv's input channels), reading `input`, whose
/// columns start `a` columns and rows `b` rows into conv's input. `weight_slot` holds the region's weight slice:
/// empty on the first use of the region, filled here, reused as it is afterwards.
/// `previous_partial_sum` is given exactly when the part is not the first; `bias_template`
/// stands in for the bias in every part but the last. Every part but the last writes a 32-bit
/// partial sum without ReLU or output requantisation; the last writes conv's own output.
/// A copy of `weight` as a root of its own named `name`, of dims `dims`, holding what `values`
/// makes of the weight's values (a `std::vector` of int8, int4 or uint4 elements, as its element
/// type says, read before the copy takes `dims`).
template <typename Values>
std::shared_ptr<Tensor> DetachedWeightOf(Tensor& weight, std::string name, const T4<uint32_t>& dims, Values&& values) {
  std::shared_ptr<Tensor> copy = weight.Clone();
  copy->DetachFromParent();
  copy->name = std::move(name);
  const auto fill = [&](auto element) {
    using T = decltype(element);
    auto data = values(copy->GetData<T>());
    copy->SetRealDim(dims);
    copy->SetData<T>(std::move(data));
  };
  const uint32_t type = copy->GetElementType();
  if (type == ELEMENT_TYPE_INT8) {
    fill(int8_t{});
  } else if (type == ELEMENT_TYPE_INT4) {
    fill(int4{});
  } else if (type == ELEMENT_TYPE_UINT4) {
    fill(uint4{});
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
  return copy;
}

std::shared_ptr<ConvInst> MakeConvKernelPart(KernelPartKind kind, const ConvInst& conv, const Roi& kroi,
                                             std::shared_ptr<Tensor> input, uint32_t a,
                                             std::shared_ptr<Tensor>& weight_slot,
                                             std::shared_ptr<Tensor> previous_partial_sum, Tensor& bias_template,
                                             bool first, bool last, uint32_t b = 0);

}  // namespace qxdk::pass
