// Construction of the matrix products.
#include "inst/matrix_insts.h"

namespace qxdk {

QXDK_DEFINE_COMPARED_INST_CLASS(MatrixMultiplyInst, MATRIX_MULTIPLY)

GemmInst::GemmInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                   std::vector<std::shared_ptr<Tensor>> outs, int32_t alpha, int32_t beta, bool transpose_a,
                   bool transpose_b)
    : Inst(std::move(name), std::move(ins), std::move(outs)),
      alpha_(alpha),
      beta_(beta),
      transpose_a_(transpose_a),
      transpose_b_(transpose_b) {}

QXDK_DEFINE_COMPARED_INST_CLASS(GemmInst, GEMM)

}  // namespace qxdk
