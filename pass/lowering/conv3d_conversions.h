// Conversions between dense and channel-padded five-entry conv3d tensors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// The Insts that bring the conv3d sum-in `sumin` to the per-depth channel stride of the target
/// stride vector `stride` (the conv3d output's stride, or its dimension vector); the last one
/// writes the converted sum-in.
std::vector<std::shared_ptr<Inst>> ConvertConv3dSuminToPaddedFormat(const MarchConfig& march,
                                                                    const std::shared_ptr<Tensor>& sumin,
                                                                    const std::vector<uint32_t>& stride);

/// The Insts that turn the channel-padded `padded` into a dense tensor carrying its name (the
/// padded one is renamed "With_padding_" + its name); the last one writes the dense tensor.
std::vector<std::shared_ptr<Inst>> ConvertConv3dOutputToDenseFormat(const MarchConfig& march,
                                                                    const std::shared_ptr<Tensor>& padded);

}  // namespace qxdk::pass
