// The first generation's assembler, for both of its chips.
#pragma once

#include <memory>

#include "isa/assembler.h"

namespace qxdk {

/// The first generation's assembler.
class Q7Assembler : public Assembler {
 public:
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override;
  std::shared_ptr<BInst> MakeNop() const override;
  std::shared_ptr<BInst> MakeReturn() const override;
  BInstList AssembleInst(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const Inst& inst) const override;
  BInstList AssembleInsts(const MarchConfig& march, const BInstList& insts, const WorkaroundBuffers& buffers,
                          const RegisterIndexMap& registers) const override;
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const override;
};

}  // namespace qxdk
