// The rule both generations share for model inputs and outputs that must not take a native
// layout in DDR.
#pragma once

namespace qxdk {

class Tensor;

/// True when `tensor` must not be native: not a model input or output, touched by a CPU operator
/// that blocks it, a model input not read from DDR, or an output of a layer whose output kind
/// blocks it. With `warn`, the last two reasons that have a warning print it once.
bool IsNativeLayoutBlocked(const Tensor& tensor, bool warn);

}  // namespace qxdk
