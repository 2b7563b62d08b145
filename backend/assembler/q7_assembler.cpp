// The first generation's assembler. Its dispatch, generators and rewrites are not built yet.
#include "backend/assembler/q7_assembler.h"

#include "common/report.h"

namespace qxdk {

std::shared_ptr<CheckInst> Q7Assembler::MakeCheck(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::MakeCheck");
}
std::shared_ptr<BInst> Q7Assembler::MakeNop() const { QXDK_NOT_IMPLEMENTED("Q7Assembler::MakeNop"); }
std::shared_ptr<BInst> Q7Assembler::MakeReturn() const { QXDK_NOT_IMPLEMENTED("Q7Assembler::MakeReturn"); }
BInstList Q7Assembler::AssembleInst(const MarchConfig&, const CompilerOptions&, const RegisterIndexMap&,
                                    const Inst&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::AssembleInst");
}
BInstList Q7Assembler::AssembleInsts(const MarchConfig&, const BInstList&, const WorkaroundBuffers&,
                                     const RegisterIndexMap&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::AssembleInsts");
}
WorkaroundBuffers Q7Assembler::GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::GetWorkaroundBuffers");
}

}  // namespace qxdk
