// The second generation's assembler. Its dispatch and generators are not built yet.
#include "backend/assembler/v31_assembler.h"

#include "common/report.h"

namespace qxdk {

std::shared_ptr<CheckInst> V31Assembler::MakeCheck(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("V31Assembler::MakeCheck");
}
std::shared_ptr<BInst> V31Assembler::MakeNop() const { QXDK_NOT_IMPLEMENTED("V31Assembler::MakeNop"); }
std::shared_ptr<BInst> V31Assembler::MakeReturn() const { QXDK_NOT_IMPLEMENTED("V31Assembler::MakeReturn"); }
BInstList V31Assembler::AssembleInst(const MarchConfig&, const CompilerOptions&, const RegisterIndexMap&,
                                     const Inst&) const {
  QXDK_NOT_IMPLEMENTED("V31Assembler::AssembleInst");
}
BInstList V31Assembler::AssembleInsts(const MarchConfig&, const BInstList& insts, const WorkaroundBuffers&,
                                      const RegisterIndexMap&) const {
  return insts;
}
WorkaroundBuffers V31Assembler::GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const { return {}; }

}  // namespace qxdk
