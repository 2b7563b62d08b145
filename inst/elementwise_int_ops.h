// One element of an element-wise operation on 32-bit integers, by operation code: what the
// second-generation hardware model's element-wise unit computes for each element.
#pragma once

#include <cstdint>
#include <span>

namespace qxdk {

/// Operand 0, 1, 2 in order; a function reads only the operands its operation names. Arithmetic
/// wraps modulo 2^32, comparisons are signed and give 1 or 0.
using EltwiseIntFunction = int32_t (*)(std::span<const int32_t> operands);

#define QXDK_ELTWISE_INT_OP(code, function) int32_t function(std::span<const int32_t> operands);
#include "inst/elementwise_int_ops.def"

/// The function of operation `code`, or null for a code this table does not hold.
EltwiseIntFunction GetEltwiseIntFunction(uint32_t code);

}  // namespace qxdk
