// The march's assembler: builds the hardware instructions of code generation and applies a
// generation's last rewrites to a function call's hardware-instruction list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "isa/binst.h"
#include "march/interface/compiler_options.h"
#include "march/interface/march_config.h"
#include "march/interface/march_types.h"

namespace qxdk {

class CheckInst;
class Inst;
class Tensor;

/// The register numbering of one function call: each register setting it provides and the
/// number (0 to 7 on the first generation) of the address register that holds it.
using RegisterIndexMap = std::map<RegisterRequirement, uint32_t>;
using WorkaroundBuffers = std::vector<std::shared_ptr<Tensor>>;

/// The assembler of one march generation. It keeps no state between calls.
class Assembler {
 public:
  virtual ~Assembler();
  /// The check instruction that waits for `inst` (a CheckInst of it named after it with "_check"
  /// appended), or null for an instruction of a kind that is not checked.
  virtual std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const = 0;
  /// A new no-operation instruction.
  virtual std::shared_ptr<BInst> MakeNop() const = 0;
  /// A new return instruction, the last of a function call.
  virtual std::shared_ptr<BInst> MakeReturn() const = 0;
  /// The hardware instructions of one Inst, in execution order; `registers` is the numbering of
  /// the function call the Inst belongs to.
  virtual BInstList AssembleInst(const MarchConfig& march, const CompilerOptions& options,
                                 const RegisterIndexMap& registers, const Inst& inst) const = 0;
  /// The final list of one function call after the generation's workarounds; `buffers` are those
  /// GetWorkaroundBuffers gave, placed.
  virtual BInstList AssembleInsts(const MarchConfig& march, const BInstList& insts, const WorkaroundBuffers& buffers,
                                  const RegisterIndexMap& registers) const = 0;
  /// The buffer tensors the generation's hardware workarounds need.
  virtual WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const = 0;
};

}  // namespace qxdk
