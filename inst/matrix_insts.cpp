// Construction of the matrix products.
#include "inst/matrix_insts.h"

namespace qxdk {

QXDK_DEFINE_INST_CLASS_BASICS(MatrixMultiplyInst, MATRIX_MULTIPLY)
QXDK_DEFINE_PENDING_INST_IS_EQUAL(MatrixMultiplyInst)
QXDK_DEFINE_PENDING_INST_HASH(MatrixMultiplyInst)

QXDK_DEFINE_INST_CLASS_BASICS(GemmInst, GEMM)
QXDK_DEFINE_PENDING_INST_IS_EQUAL(GemmInst)
QXDK_DEFINE_PENDING_INST_HASH(GemmInst)

}  // namespace qxdk
