// The pieces into which the group boundaries of a software-grouped convolution cut the channels
// it writes, so that two such convolutions can be bundled at common boundaries.
#pragma once

#include <cstdint>
#include <vector>

#include "inst/conv_insts.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// The channel counts, in increasing channel order, of the written channel range of `conv` (its
/// extent rounded up to the output's DDR alignment) cut at every group boundary.
std::vector<int32_t> SplitWrittenChannelsByGroup(const MarchConfig& march, const ConvInst& conv);

}  // namespace qxdk::pass
