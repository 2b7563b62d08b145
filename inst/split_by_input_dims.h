// The extents that one `--split-by-input-dims` split selects for a model input.
#pragma once

#include <vector>

#include "common/t4.h"

namespace qxdk {

class Tensor;

/// The four dimensions (N, H, W, C) of `input` that `split` selects.
T4<uint32_t> SplitByInputDims(const Tensor& input, const std::vector<double>& split);

}  // namespace qxdk
