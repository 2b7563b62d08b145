// The last steps of the gemm lowering: every int8 gemm becomes a matrix multiply or a 1x1
// convolution, and every matrix multiply gets its weight and bias buffers.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Replaces each int8 GEMM (A not transposed, B transposed, alpha 1, beta 0) by a
/// MatrixMultiplyInst when both operands are features (or A is a constant), or by a 1x1 ConvInst
/// whose weight is the constant B. A GEMM whose A is still transposed and B not postpones the
/// step; other forms end the compiler ("unsupported model: ...", status 1).
void LowerGemmInsts(PassManager& pm);

/// Gives every MATRIX_MULTIPLY with at most three inputs a weight buffer and a zero bias as
/// inputs 2 and 3 (its sum-in moves behind them), counting one change each.
void AddMatrixMultiplyBuffers(PassManager& pm);

}  // namespace qxdk::pass
