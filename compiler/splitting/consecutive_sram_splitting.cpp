// Consecutive-SRAM pieces of the instructions that the march lists.
#include "compiler/splitting/consecutive_sram_splitting.h"

#include <memory>
#include <string>

#include "backend/codegen_state.h"
#include "common/report.h"
#include "compiler/splitting/region_splitting.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk {

namespace {

// Rebuilds the instruction list of each non-CPU segment, cutting those listed instructions whose
// written region is not one consecutive run of the output's SRAM. The output tensor names the
// directions that break the run, and the region is cut along just those, at the tensor's block
// grid. Pieces take the original's place in the list, so program order holds.
constexpr const char* kDirectionLetters = "NHWC";

void SplitOne(const std::shared_ptr<Inst>& inst, std::vector<std::shared_ptr<Inst>>& out) {
  const Tensor& t = *inst->OutputAt();
  const Roi written = inst->GetOutputWrittenRoi();
  const std::vector<int32_t> directions = t.GetNonConsecutiveDirections(t.RoiFromParent(written));
  if (directions.empty()) {
    out.push_back(inst);
    return;
  }
  // A margin makes the written region differ from the correct one, so a cut along such a direction
  // is refused. Margins along uncut directions are accepted.
  for (int32_t d : directions) {
    if (inst->written_margin_begin.dim(d) != 0 || inst->written_margin_end.dim(d) != 0) {
      QXDK_INTERNAL_ERROR("written and correct ROI coordinates are different at ", kDirectionLetters[d],
                          " direction, but needs to split it for consecutive SRAM");
    }
  }
  const T4<uint32_t> block = t.CheckAlignmentDim(false);
  const std::vector<Roi> pieces = SplitRoiAtGrid(written, block, directions, false);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::shared_ptr<Inst> clone = inst->Clone();
    clone->name = inst->name + "_p" + std::to_string(i);
    clone->SetOutputWrittenRoi(pieces[i]);
    out.push_back(clone);
  }
}

}  // namespace

void SplitForConsecutiveSram(const MarchConfig& march, std::vector<CodegenState>& segments,
                             std::set<int>& finished_stages) {
  for (CodegenState& segment : segments) {
    if (segment.IsCpuSegment()) continue;
    std::vector<std::shared_ptr<Inst>> rewritten;
    for (const auto& inst : segment.insts) {
      if (march.IsListedInstType(*inst)) {
        SplitOne(inst, rewritten);
      } else {
        rewritten.push_back(inst);
      }
    }
    // Swapped in after the inner loop, which still iterates over the old list.
    segment.insts = std::move(rewritten);
  }
  finished_stages.insert(kConsecutiveSramSplitStage);
}

}  // namespace qxdk
