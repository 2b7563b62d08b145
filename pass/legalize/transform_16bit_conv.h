// The pieces of the 16-bit convolution split: the 8-bit convolutions of each generation and the
// second-generation transform that PassTransform16bitConv hands its whole list to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// One 8-bit convolution of the first-generation split of `conv`: `conv`'s kernel, padding,
/// stride and groups, `sumin` (may be null) as its fourth input, the bias left shifts that align
/// the bias with the products, and the accumulator shifts `accu_shifts`, output shifts
/// `output_shifts` and output scales `output_scales`. Linked to `conv`'s origin.
std::shared_ptr<ConvInst> MakeQ7ConvPiece(const ConvInst& conv, const std::string& name,
                                          const std::shared_ptr<Tensor>& feature, const std::shared_ptr<Tensor>& weight,
                                          const std::shared_ptr<Tensor>& bias, const std::shared_ptr<Tensor>& sumin,
                                          const std::shared_ptr<Tensor>& output, const std::vector<int8_t>& accu_shifts,
                                          const std::vector<int8_t>& output_shifts,
                                          const std::vector<int32_t>& output_scales);

/// The int32 bias "Zero_bias" of the pieces that take no bias: one zero per output channel of
/// `weight`, shift 0.
std::shared_ptr<Tensor> MakeZeroBias(const Tensor& weight);

/// Rewrites every convolution of `pm`'s list with a 16-bit feature, an 8-bit weight and no sumin
/// into byte cuts of the feature and two chained 8-bit convolutions (second generation).
void Transform16bitConvV31(PassManager& pm);

/// One 8-bit convolution of the second-generation split of `conv`: no padding (the feature is
/// padded explicitly), `conv`'s kernel, stride, groups and dilation, `sumin` (may be null) taken
/// with the left shift `sumin_shift`, and `has_relu`. `conv`'s own output scales, when it is
/// scale-quantised, win over `output_scales`.
std::shared_ptr<ConvInst> MakeV31ConvPiece(const ConvInst& conv, const std::string& name,
                                           const std::shared_ptr<Tensor>& feature,
                                           const std::shared_ptr<Tensor>& weight, const std::shared_ptr<Tensor>& bias,
                                           const std::shared_ptr<Tensor>& sumin, const std::shared_ptr<Tensor>& output,
                                           const std::vector<int8_t>& accu_shifts,
                                           const std::vector<int8_t>& output_shifts,
                                           const std::vector<int32_t>& output_scales, int32_t sumin_shift,
                                           bool has_relu);

}  // namespace qxdk::pass
