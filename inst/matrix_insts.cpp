// Construction of the matrix products.
#include "inst/matrix_insts.h"

namespace qxdk {

QXDK_DEFINE_INST_CLASS_BASICS(MatrixMultiplyInst, MATRIX_MULTIPLY)
QXDK_DEFINE_INST_CLASS_BASICS(GemmInst, GEMM)

}  // namespace qxdk
