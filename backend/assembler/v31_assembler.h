// The second generation's assembler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "common/t4.h"
#include "isa/assembler.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class V31Config;

/// The filter outputs written so far in one compile: per (output root tensor id, start N of the
/// written region) the last written coordinate. Successive filter instructions continue an output
/// in order.
using V31FilterRecords = std::map<std::pair<uint32_t, int32_t>, T4<int32_t>>;

/// The second generation's assembler: one generator per Inst kind, the `go` rules, and no
/// rewrites or workaround buffers. One per Compiler; its only state is the record of the filter
/// outputs that compile has written.
class V31Assembler : public Assembler {
 public:
  /// The check that waits for `inst` ("<name>_check"), null for the kinds that need none
  /// (no-operations, views, CPU-only work); another kind ends with "ERROR: Operator should not
  /// appear here, <type name>" and status 2.
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override;
  /// A check word with `go` and no field set.
  std::shared_ptr<BInst> MakeNop() const override;
  /// An interrupt word in its initial state: interrupt_value unset, `go` clear.
  std::shared_ptr<BInst> MakeReturn() const override;
  /// Validates `inst` strictly and returns the words of its generator with the `go` flags set.
  BInstList AssembleInst(const MarchConfig& march, const CompilerOptions& options, const RegisterIndexMap& registers,
                         const Inst& inst) const override;
  /// An unchanged copy of `insts`.
  BInstList AssembleInsts(const MarchConfig& march, const BInstList& insts, const WorkaroundBuffers& buffers,
                          const RegisterIndexMap& registers) const override;
  /// Always empty.
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig& march, const CompilerOptions& options) const override;

  /// The filter outputs this assembler's compile has written.
  V31FilterRecords& filter_records() const { return filter_records_; }

 private:
  mutable V31FilterRecords filter_records_;
};

namespace v31 {

/// The second half of AssembleInst on the raw list of a generator for `inst`: drops null entries,
/// checks `go`, modules and completeness of every word, and sets `go` on the last word, on each
/// word before a check and, for work split over both convolution units, on each unit's last word.
BInstList FinishAssembly(const V31Config& config, const Inst& inst, isa::V31BInstList raw);

/// The words of a view: none. Only a CHANGE_VIEW or an Inst in view mode is one; anything else is
/// the internal error "must be a ddr layout here".
isa::V31BInstList assemble_view(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);

/// The one check word of a CHECK Inst: `go` set, the flag of every unit that runs one of its
/// checked Insts (both convolution units for a bundle), every field set.
isa::V31BInstList assemble_check(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers);

}  // namespace v31
}  // namespace qxdk
