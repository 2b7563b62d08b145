// The second-generation post-process record of 32-bit encoded bias words (groups of eight
// channels: their 64-bit words as low and high halves, then their sum-in words).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "march/v31_config.h"

namespace qxdk {

/// The record of `words`; `conv` (a convolution) may be null; `disable_sumin_scale` keeps the
/// sum-in scale off whatever the words hold.
std::shared_ptr<V31Config::V31ConvPostProcess> BuildV31PostProcessFromInt32Bias(const V31Config& config,
                                                                                const Inst* conv,
                                                                                const std::vector<uint32_t>& words,
                                                                                bool disable_sumin_scale);

}  // namespace qxdk
