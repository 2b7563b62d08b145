// The Insts that bring the sum-in of a three-dimensional convolution into the native layout of
// its output.
#pragma once

#include <memory>
#include <vector>

#include "march/interface/march_config.h"

namespace qxdk {

class Inst;
class Tensor;

/// Reorders, slices and concatenations whose last Inst's only output is `sumin` in the native
/// layout of a Conv3d output with dimension vector `output_dims`.
std::vector<std::shared_ptr<Inst>> BuildConv3dSuminConversion(const MarchConfig& march,
                                                              const std::shared_ptr<Tensor>& sumin,
                                                              const std::vector<uint32_t>& output_dims);

}  // namespace qxdk
