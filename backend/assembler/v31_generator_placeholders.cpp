// The second-generation generators not built yet.
#include "backend/assembler/v31_generators.h"
#include "common/report.h"

namespace qxdk::v31 {

V31BInstList assemble_warping(const V31Config&, const Inst&, const RegisterIndexMap&) {
  QXDK_NOT_IMPLEMENTED("assemble_warping");
}

}  // namespace qxdk::v31
