// Construction of the matrix products.
#include "inst/matrix_insts.h"

namespace qxdk {

QXDK_DEFINE_INST_CLASS_BASICS(MatrixMultiplyInst, MATRIX_MULTIPLY)
QXDK_DEFINE_PENDING_INST_IS_EQUAL(MatrixMultiplyInst)
QXDK_DEFINE_PENDING_INST_HASH(MatrixMultiplyInst)

GemmInst::GemmInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                   std::vector<std::shared_ptr<Tensor>> outs, int32_t alpha, int32_t beta, bool transpose_a,
                   bool transpose_b)
    : Inst(std::move(name), std::move(ins), std::move(outs)),
      alpha_(alpha),
      beta_(beta),
      transpose_a_(transpose_a),
      transpose_b_(transpose_b) {}

QXDK_DEFINE_INST_CLASS_BASICS(GemmInst, GEMM)
QXDK_DEFINE_PENDING_INST_IS_EQUAL(GemmInst)
QXDK_DEFINE_PENDING_INST_HASH(GemmInst)

}  // namespace qxdk
