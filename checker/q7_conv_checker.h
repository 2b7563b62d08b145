// The first-generation convolution check, with its memory estimate as a parameter, and the Relu
// fusion rule that the first-generation deconvolution check shares.
#pragma once

#include <cstdint>
#include <functional>

#include "checker/checker_manager.h"

namespace qxdk::checker {

/// The kernel-buffer units of the layer under check for `in_channels` input channels in groups of
/// `group_channels`; 0 when the estimate has no result (it has recorded why).
using Q7ConvUnitsEstimate = std::function<uint64_t(uint32_t in_channels, uint32_t group_channels)>;

/// Records every first-generation restriction that a Convolution or SConvolution layer breaks,
/// with `estimate` as its memory budget (at most 160 units pass; over it, the message suggests a
/// smaller channel count or a larger group number). Any other kind is unreachable.
void CheckQ7Convolution(const qxir::Layer& layer, Q7Q7ACheckerManager& manager, const Q7ConvUnitsEstimate& estimate);

/// The kernel-buffer units of a Convolution or SConvolution layer as the first-generation
/// convolution check counts them; 0 when the layer's counts or shapes give no estimate.
uint64_t EstimateQ7ConvSramUnits(const qxir::Layer& layer, Q7Q7ACheckerManager& manager, uint32_t in_channels,
                                 uint32_t group_channels);

/// The fusion of a following Relu: when a Relu reads `output`, no other layer may read it (the
/// message is recorded under the layer's name); with `int8_for_relu`, an output the Relu reads
/// alone must be int8 (the message is recorded under the Relu's name).
void CheckQ7ReluFusion(const qxir::Tensor& output, const qxir::Layer& layer, Q7Q7ACheckerManager& manager,
                       bool int8_for_relu);

}  // namespace qxdk::checker
