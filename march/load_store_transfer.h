// The number of elements one load or store moves along an axis of a tensor.
#pragma once

#include <cstdint>

#include "march/interface/march_config.h"

namespace qxdk {

class Tensor;

/// Elements moved along `axis` (0 N, 1 H, 2 W, 3 C) of `tensor`, DDR padding included: the bytes
/// rounded down to the transfer block (128 bytes on V3E, 256 otherwise), plus the smallest power
/// of two of at least 16 bytes that holds the remainder.
uint32_t LoadStoreTransferElements(const MarchConfig& march, const Tensor& tensor, uint32_t axis);

}  // namespace qxdk
