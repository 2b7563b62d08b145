// The assemblers of both generations. The encoding operations and the first generation's
// rewrites belong to the instruction-set owners and are not built yet.
#include "isa/assembler.h"

#include "common/report.h"

namespace qxdk {

MachineInst::~MachineInst() = default;
Assembler::~Assembler() = default;

std::shared_ptr<Inst> Q7Assembler::MakeCheck(const MarchConfig&, const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::MakeCheck");
}
std::shared_ptr<MachineInst> Q7Assembler::MakeNop(const MarchConfig&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::MakeNop");
}
std::shared_ptr<MachineInst> Q7Assembler::MakeReturn(const MarchConfig&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::MakeReturn");
}
MachineInstList Q7Assembler::AssembleInst(const MarchConfig&, const Inst&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::AssembleInst");
}
MachineInstList Q7Assembler::AssembleInsts(const MarchConfig&, const MachineInstList&, const WorkaroundBuffers&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::AssembleInsts");
}
WorkaroundBuffers Q7Assembler::GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const {
  QXDK_NOT_IMPLEMENTED("Q7Assembler::GetWorkaroundBuffers");
}

std::shared_ptr<Inst> V31Assembler::MakeCheck(const MarchConfig&, const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("V31Assembler::MakeCheck");
}
std::shared_ptr<MachineInst> V31Assembler::MakeNop(const MarchConfig&) const {
  QXDK_NOT_IMPLEMENTED("V31Assembler::MakeNop");
}
std::shared_ptr<MachineInst> V31Assembler::MakeReturn(const MarchConfig&) const {
  QXDK_NOT_IMPLEMENTED("V31Assembler::MakeReturn");
}
MachineInstList V31Assembler::AssembleInst(const MarchConfig&, const Inst&) const {
  QXDK_NOT_IMPLEMENTED("V31Assembler::AssembleInst");
}
MachineInstList V31Assembler::AssembleInsts(const MarchConfig&, const MachineInstList& insts,
                                            const WorkaroundBuffers&) const {
  return insts;
}
WorkaroundBuffers V31Assembler::GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const { return {}; }

}  // namespace qxdk
