// The lowering of the optical pyramid: the down-scaling convolution shared by both forms, the
// inputs of the border unit, the constant tables and the per-level chains of the folded (first
// generation, four pixels per group in C) and native (second generation, one pixel) forms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// The instructions of one pyramid's rewrite, in creation order.
using PyramidInsts = std::vector<std::shared_ptr<Inst>>;

// ---- Constant tables, laid out (N, H, W, C) row-major, N the output channel ----
/// The 5x5 binomial kernel, (1, 5, 5, 1): b[r] * b[s] with b = (1, 4, 6, 4, 1), sum 256.
std::vector<int8_t> PyramidBinomialKernel();
/// The binomial kernel over a 5x3 window of folded groups, (2, 5, 3, 4): channel 0 centred on
/// pixel 0 of the middle group, channel 1 on pixel 2.
std::vector<int8_t> FoldedPyrDownWeight();
/// The (4, 1, 2, 2) identity that regroups two pixels of two groups into four pixels of one.
std::vector<int8_t> SqueezePaddingWeight();
/// The (16, 1, 1, 16) channel selections of the border unit for the left and the right edge.
std::vector<int8_t> BorderInterpolateLeftWeight();
std::vector<int8_t> BorderInterpolateRightWeight();
/// The (8, 3, 3, 4) Scharr pair over folded groups: channels 2p and 2p + 1 hold the W and the H
/// gradient of pixel p.
std::vector<int8_t> FoldedGradientWeight();
/// The (4, 1, 3, 4) narrowing weight of the gradient conversion.
std::vector<int8_t> ConvertGradientWeight();
/// The native Scharr pair, (2, 3, 3, 1): channel 0 along W, channel 1 along H.
std::vector<int8_t> NativeScharrWeight();

/// The description line of a pyramid model output and the padding it is described with (left,
/// top, right, bottom), written on `output` (its root).
void DescribePyramidOutput(const OpticalPyramidInst& pyramid, bool folded, bool gradient, int32_t level,
                           Tensor& output);

/// A stride convolution that divides by 256 with rounding: weight "pyrdown_" + `name` with the
/// given data and dims and the shift output + 8 - input, a bias of Nw ones with the shift output
/// + 1, named `name` + "_conv_for_pyrdown", group 1.
std::shared_ptr<ConvInst> MakePyrDownConv(const std::string& name, const std::shared_ptr<Tensor>& input,
                                          const std::shared_ptr<Tensor>& output, const std::vector<int8_t>& weight_data,
                                          const T4<uint32_t>& weight_dims, const HwPair<uint32_t>& kernel,
                                          const HwPair<int32_t>& padding, const HwPair<uint32_t>& stride);

/// The six inputs of a BorderInterpolateInst extending `feature` to `extended_dims`: the feature,
/// the left weight, the bias, the right weight and the unit's buffers (W `block_w` and 2 `block_w`).
std::vector<std::shared_ptr<Tensor>> MakeBorderInterpolateInputs(uint32_t block_w,
                                                                 const std::shared_ptr<Tensor>& feature,
                                                                 const T4<uint32_t>& extended_dims);

// ---- The chains; each appends its instructions to `created` ----
/// Folded level `level` from `prev` (N, H, W, 4) into `cur` (N, ceil(H / 2), W / 2, 4).
void AppendFoldedPyramidLevel(const OpticalPyramidInst& pyramid, int32_t level, const std::shared_ptr<Tensor>& prev,
                              const std::shared_ptr<Tensor>& cur, PyramidInsts& created);
/// Folded gradients of `level` (N, H, W, 4) into the pyramid's gradient output of that level.
void AppendFoldedPyramidGradient(OpticalPyramidInst& pyramid, int32_t level,
                                 const std::shared_ptr<Tensor>& level_tensor, PyramidInsts& created);
/// Native level `level` from `prev` (N, H, W, 1) into `cur`.
void AppendNativePyramidLevel(const OpticalPyramidInst& pyramid, int32_t level, const std::shared_ptr<Tensor>& prev,
                              const std::shared_ptr<Tensor>& cur, PyramidInsts& created);
/// Native int16 gradients of `level` (N, H, W, 1); the pyramid's gradient output of that level
/// is replaced by its int16 copy.
void AppendNativePyramidGradient(OpticalPyramidInst& pyramid, int32_t level,
                                 const std::shared_ptr<Tensor>& level_tensor, PyramidInsts& created);

}  // namespace qxdk::pass
