// The extent of a tensor axis once its load/store alignment is reduced: whole units of the
// march's reduced-alignment size plus a remainder rounded up to a power of two.
#pragma once

#include <cstdint>

namespace qxdk {

class Tensor;
class V31Config;

/// For axis 2 (W) or 3 (C): the root tensor's real extent plus its two DDR paddings along the
/// axis, in bytes, cut into whole reduced-alignment units and a remainder rounded up to a power of
/// two of at least 16 bytes; the sum in elements. A padding record of fewer than four values
/// throws std::out_of_range.
uint32_t ReducedAlignedExtent(const V31Config& config, const Tensor& tensor, uint32_t axis);

}  // namespace qxdk
