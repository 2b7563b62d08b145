// The channel max that second-generation filters read their scores from, and the channel
// regrouping that gathers the score channels of every anchor behind the other channels.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/tensor.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Regroups the channels of the one input of `filter` so that channels [s, D) of every anchor
/// follow channels [0, s) of all anchors: folded into the producing convolution when it is the
/// input's only producer and the filter its only consumer, else through a shuffle, which is
/// returned (to be placed before the filter). Afterwards s and e of the filter cover the
/// gathered score channels. Counts one change.
std::vector<std::shared_ptr<Inst>> ReorderFilterChannels(PassManager& pm, FilterInst& filter);

/// Regroups the output channels of the weight `weight` (of `element_type`; values and shifts),
/// `a` front and `b` back rows per group, and makes it the weight of `conv`.
void ReorderConvWeightChannels(uint32_t element_type, const std::shared_ptr<Tensor>& weight, uint32_t a, uint32_t b,
                               ConvInst& conv);

}  // namespace qxdk::pass
