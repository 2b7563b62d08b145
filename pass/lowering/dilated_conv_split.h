// The two rewrites of a dilated convolution: per dilation phase on the first generation, through
// space-to-batch on the second.
#pragma once

#include <memory>
#include <vector>

#include "inst/conv_insts.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// Per phase (row phase outer): the strided sampling of the input, of the sumin when there is
/// one and there are several phases, and the undilated convolution; then the composite that
/// interleaves the phase outputs when there are several.
std::vector<std::shared_ptr<Inst>> SplitDilatedConvByPhases(const MarchConfig& march, ConvInst& conv);

/// The kernel each phase convolution of a dilated convolution runs with on the first generation:
/// the kernel spread by what its phases leave of the dilation; (0, 0) when its taps are gathered
/// along the channels into one 1 x 1 convolution instead.
HwPair<uint32_t> FirstGenerationDilatedKernel(const MarchConfig& march, const ConvInst& conv);

/// [Pad,] space-to-batch of the input, [pad and] space-to-batch of the sumin, the undilated
/// convolution, batch-to-space [and a crop]. The convolution must have stride 1. A space-to-batch
/// unit moves all channels of a row at once: when the smallest tile of the padded input and its
/// folded copy takes more than `sram_bytes` (0: no limit), the input is cut along C into parts of
/// a multiple of 128 channels, each folded by its own space-to-batch, the folded parts joined.
std::vector<std::shared_ptr<Inst>> SplitDilatedConvBySpaceToBatch(ConvInst& conv, uint64_t sram_bytes = 0);

}  // namespace qxdk::pass
