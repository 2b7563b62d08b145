// A tensor's real dimensions in an order named axis by axis.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/tensor.h"

namespace qxdk {

/// For each code in order: 0 n, 1 h, 2 w, 3 c of the tensor's real dimensions, 4 the value 1;
/// larger codes are skipped. Every dimension no code names must be 1, and the tensor must have
/// elements; both are internal errors.
std::vector<uint32_t> GetDimsByAxisList(const std::shared_ptr<Tensor>& tensor, const std::vector<int32_t>& axes);

}  // namespace qxdk
