// The assemblers of both generations. The per-instruction generators and the first generation's
// rewrites are not built yet.
#include "isa/assembler.h"

#include "common/report.h"

namespace qxdk {

Assembler::~Assembler() = default;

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
