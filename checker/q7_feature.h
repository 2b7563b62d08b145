// The feature check that the first-generation checkers share: a four-dimensional tensor whose
// channel count the march can hold.
#pragma once

#include "checker/checker_manager.h"

namespace qxdk::checker {

/// Records under the layer's name when `tensor` is not four-dimensional, and when its channel
/// count is outside [1, 8192] ([1, 16384] for the input of a fully connected convolution with a
/// 1x1 kernel; other convolutions are not bounded here). The label is "Input feature channel"
/// for inputs and outputs alike. A tensor without a channel dimension gets the rank message alone.
void CheckQ7Feature(const qxir::Tensor& tensor, const qxir::Layer& layer, Q7Q7ACheckerManager& manager);

}  // namespace qxdk::checker
