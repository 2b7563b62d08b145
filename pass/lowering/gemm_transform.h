// The matrix-product normalisation: every GEMM gets A untransposed and B in transposed form,
// through compile-time transposes of literals and run-time transposes of features.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Phase 1 of PassTransformGemm: rewrites every GEMM not yet in the form (A as given, B
/// transposed), one change each; transposing GEMMs stand before the GEMM they serve.
void NormalizeGemmTransposes(PassManager& pm);

/// Phase 2 of PassTransformGemm: a GEMM with an int16 operand is a user error on the first
/// generation and not implemented on the second.
void CheckSixteenBitGemms(const PassManager& pm);

/// A new root copy of the literal matrix `m` (H 1) with W and C swapped in data and dims.
std::shared_ptr<Tensor> TransposeLiteralMatrix(Tensor& m);

/// A run-time transpose of `m`: appends to `list` a GEMM of a unit matrix by mᵀ, made for `gemm`,
/// and returns its output.
std::shared_ptr<Tensor> TransposeByUnitMatrixGemm(const PassManager& pm, Inst& gemm,
                                                  std::vector<std::shared_ptr<Inst>>& list,
                                                  const std::shared_ptr<Tensor>& m);

/// A TransposeInst from `x` to a new tensor of x's dims permuted by `perm`.
std::shared_ptr<TransposeInst> MakeTransposeForTensor(const std::shared_ptr<Tensor>& x,
                                                      const std::vector<uint32_t>& perm);

}  // namespace qxdk::pass
