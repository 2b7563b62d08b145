// The first generation's assembler, for both of its chips: the per-instruction dispatch, the check
// instructions it asks for, and the final rewrite of a second-revision function call (cycle
// reordering, check pairing and the Vmin workaround with its report line).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "hwmodel/perf_analyzer.h"
#include "isa/assembler.h"
#include "march/make_march_config.h"

namespace qxdk {

/// How the assembler times instruction lists: a fresh analyzer for a march code, and the summary
/// of what it has run (the total cycles are its `estimated_cycles`).
struct Q7PerfModel {
  std::function<std::shared_ptr<PerfAnalyzer>(uint32_t march)> make_analyzer = [](uint32_t march) {
    return MakePerfAnalyzer(MakeMarchConfig(march));
  };
  std::function<SegmentPerformance(const PerfAnalyzer&)> analyze = AnalyzeSegmentPerformance;
};

/// The first generation's assembler. It keeps no state between calls; the performance model is
/// fixed at construction (the hardware model's analyzers unless a test gives its own).
class Q7Assembler : public Assembler {
 public:
  explicit Q7Assembler(Q7PerfModel perf_model = {});

  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override;
  std::shared_ptr<BInst> MakeNop() const override;
  std::shared_ptr<BInst> MakeReturn() const override;
  BInstList AssembleInst(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const Inst& inst) const override;
  /// On "Q7 " the list unchanged. On "Q7A" the list reordered by estimated cycles and rebuilt by
  /// RebuildWithVminWorkaround.
  BInstList AssembleInsts(const MarchConfig& march, const BInstList& insts, const WorkaroundBuffers& buffers,
                          const RegisterIndexMap& registers) const override;
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const override;

  /// The rebuild of an already reordered "Q7A" list: settings held until their compute
  /// instruction, every asynchronous instruction paired with the check that consumes it, dummy
  /// copies before a Conv or Reorder that follows work of another kind (with the SRAM rows they
  /// overwrite saved and restored), the final bookkeeping checks and the report line on standard
  /// output.
  BInstList RebuildWithVminWorkaround(const MarchConfig& march, const BInstList& input,
                                      const WorkaroundBuffers& buffers, const RegisterIndexMap& registers) const;

  const Q7PerfModel& perf_model() const { return perf_model_; }

 private:
  Q7PerfModel perf_model_;
};

/// The hardware instructions of one Inst on the first chip ("Q7 ") and on the second revision
/// ("Q7A"); `march` must be a first-generation configuration.
BInstList AssembleInstQ7(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const Inst& inst);
BInstList AssembleInstQ7A(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                          const Inst& inst);

/// `list` when every instruction has all its fields set; the first that has not is an internal
/// error reported at `line` (one line per Inst type of the dispatch).
BInstList RequireCompleteInsts(BInstList list, int line);

}  // namespace qxdk
