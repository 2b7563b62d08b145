// The march's assembler: builds and encodes the machine instructions of code generation and
// applies a generation's last rewrites to a function call's machine-instruction list.
#pragma once

#include <memory>
#include <vector>

#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"

namespace qxdk {

class Inst;
class Tensor;

/// One encoded machine instruction of a function call.
struct MachineInst {
  virtual ~MachineInst();
  std::vector<uint8_t> words;  ///< the encoded bytes
};

using MachineInstList = std::vector<std::shared_ptr<MachineInst>>;
using WorkaroundBuffers = std::vector<std::shared_ptr<Tensor>>;

/// The assembler of one march generation.
class Assembler {
 public:
  virtual ~Assembler();
  /// The check instruction that waits for `inst` (a CheckInst of it named after it with "_check"
  /// appended), or null for an instruction of a kind that is not checked.
  virtual std::shared_ptr<Inst> MakeCheck(const MarchConfig& march, const std::shared_ptr<Inst>& inst) const = 0;
  virtual std::shared_ptr<MachineInst> MakeNop(const MarchConfig& march) const = 0;
  virtual std::shared_ptr<MachineInst> MakeReturn(const MarchConfig& march) const = 0;
  virtual MachineInstList AssembleInst(const MarchConfig& march, const Inst& inst) const = 0;
  /// The list of one function call after the generation's workarounds.
  virtual MachineInstList AssembleInsts(const MarchConfig& march, const MachineInstList& insts,
                                        const WorkaroundBuffers& buffers) const = 0;
  /// The buffer tensors the generation's hardware workarounds need.
  virtual WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const = 0;
};

/// The first generation's assembler.
class Q7Assembler : public Assembler {
 public:
  std::shared_ptr<Inst> MakeCheck(const MarchConfig& march, const std::shared_ptr<Inst>& inst) const override;
  std::shared_ptr<MachineInst> MakeNop(const MarchConfig& march) const override;
  std::shared_ptr<MachineInst> MakeReturn(const MarchConfig& march) const override;
  MachineInstList AssembleInst(const MarchConfig& march, const Inst& inst) const override;
  MachineInstList AssembleInsts(const MarchConfig& march, const MachineInstList& insts,
                                const WorkaroundBuffers& buffers) const override;
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const override;
};

/// The second generation's assembler: it rewrites nothing and needs no workaround buffers.
class V31Assembler : public Assembler {
 public:
  std::shared_ptr<Inst> MakeCheck(const MarchConfig& march, const std::shared_ptr<Inst>& inst) const override;
  std::shared_ptr<MachineInst> MakeNop(const MarchConfig& march) const override;
  std::shared_ptr<MachineInst> MakeReturn(const MarchConfig& march) const override;
  MachineInstList AssembleInst(const MarchConfig& march, const Inst& inst) const override;
  /// An unchanged copy of `insts`.
  MachineInstList AssembleInsts(const MarchConfig& march, const MachineInstList& insts,
                                const WorkaroundBuffers& buffers) const override;
  /// Always empty.
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const override;
};

}  // namespace qxdk
