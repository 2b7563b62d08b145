// The kernel buffer a first-generation convolution layer needs, as its checkers estimate it.
#pragma once

#include <cstdint>

#include "checker/checker_manager.h"
#include "qxir/conv_layers.h"

namespace qxdk::checker {

/// The footprint of the kernel buffer of `layer`, which must be a `LayerClass`
/// (qxir::ConvolutionLayer or qxir::SConvolutionLayer), for `in_channels` input channels in
/// groups of `group_channels`, and the channel count `aligned_channels` it is laid out for. A
/// layer whose counts or shapes do not fit, or that lacks its feature, kernel or output, gets a
/// message in `manager` and leaves both outputs untouched. Both are counted in 64 bits and
/// saturate, so a huge layer never wraps into a small footprint. A producer whose tensors are
/// missing or whose channel counts do not divide widens nothing (its own check reports it); a
/// `group_channels` of 0 counts as one group.
template <typename LayerClass>
void EstimateConvKernelFootprint(uint64_t& footprint, uint64_t& aligned_channels, const qxir::Layer& layer,
                                 Q7Q7ACheckerManager& manager, uint32_t in_channels, uint32_t group_channels);

extern template void EstimateConvKernelFootprint<qxir::ConvolutionLayer>(uint64_t&, uint64_t&, const qxir::Layer&,
                                                                         Q7Q7ACheckerManager&, uint32_t, uint32_t);
extern template void EstimateConvKernelFootprint<qxir::SConvolutionLayer>(uint64_t&, uint64_t&, const qxir::Layer&,
                                                                          Q7Q7ACheckerManager&, uint32_t, uint32_t);

}  // namespace qxdk::checker
