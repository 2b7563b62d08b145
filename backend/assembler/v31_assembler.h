// The second generation's assembler.
#pragma once

#include <memory>

#include "isa/assembler.h"

namespace qxdk {

/// The second generation's assembler: it rewrites nothing and needs no workaround buffers.
class V31Assembler : public Assembler {
 public:
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override;
  std::shared_ptr<BInst> MakeNop() const override;
  std::shared_ptr<BInst> MakeReturn() const override;
  BInstList AssembleInst(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const Inst& inst) const override;
  /// An unchanged copy of `insts`.
  BInstList AssembleInsts(const MarchConfig& march, const BInstList& insts, const WorkaroundBuffers& buffers,
                          const RegisterIndexMap& registers) const override;
  /// Always empty.
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const override;
};

}  // namespace qxdk
