// Conv3d weights laid out for the per-depth-slice convolutions of the second generation: the
// taps spread to a channel-padded input, and one block of weight channels per depth window.
#pragma once

#include <cstdint>

#include "common/t4.h"
#include "inst/conv_insts.h"

namespace qxdk::pass {

/// The output depth of `conv`: (depth + 2 pad - (kernel - 1) dilation - 1) / stride + 1.
uint32_t Conv3dOutputDepth(const Conv3dInst& conv);

/// Spreads the depth taps of the weight `weight` of `conv` to the per-depth channel stride of its
/// channel-padded input (zeros between the taps). The weight must not be padded already.
void ReformatConv3dWeight(const Conv3dInst& conv, Tensor& weight);

/// Packs `weight` so that each distinct depth window of `conv` has its own block of channels,
/// starting on a multiple of the input channel alignment `alignment`, and records where each
/// window's block starts in conv3d_map_. `output_dims` are the real dims of the output before it
/// was replaced by its channel-padded form.
void PackConv3dWeightWindows(Conv3dInst& conv, const Tensor& input, const T4<uint32_t>& output_dims, Tensor& weight,
                             uint32_t alignment);

}  // namespace qxdk::pass
