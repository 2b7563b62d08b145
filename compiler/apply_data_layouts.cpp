// Compiler::ApplyDataLayouts: every tensor gets its final data layout, with the copies, moves and
// view links a layout change needs, and then its DDR alignments and dimensions.
#include <map>
#include <memory>
#include <vector>

#include "common/report.h"
#include "common/tqf_base.h"
#include "compiler/compiler.h"
#include "compiler/data_layout_steps.h"
#include "compiler/ddr_dimensions.h"
#include "compiler/layout/first_generation_layouts.h"
#include "compiler/layout/layout_search.h"
#include "compiler/reorder_cleanup.h"
#include "inst/ddr_inst.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

bool HasOutputOfKind(const Inst& inst, uint32_t kind) {
  for (const auto& out : inst.outputs) {
    if (out->attributes->output_kind == kind) return true;
  }
  return false;
}

// Replaces every reorder the march cannot perform by its legal steps until none is left.
void LegalizeReorders(const MarchConfig& march, std::vector<std::shared_ptr<Inst>>& insts) {
  bool replaced = true;
  while (replaced) {
    replaced = false;
    std::vector<std::shared_ptr<Inst>> rebuilt;
    rebuilt.reserve(insts.size());
    for (const auto& inst : insts) {
      if (inst->GetType() != REORDER || march.IsLegalReorder(*inst)) {
        rebuilt.push_back(inst);
        continue;
      }
      if (inst->inputs.size() != 1 || inst->outputs.size() != 1) {
        QXDK_INTERNAL_ERROR("a reorder has exactly one input and one output");
      }
      std::vector<std::shared_ptr<Inst>> steps =
          march.LegalizeReorder(inst, inst->inputs[0]->GetLayout(), inst->outputs[0]->GetLayout());
      rebuilt.insert(rebuilt.end(), steps.begin(), steps.end());
      replaced = true;
    }
    insts = std::move(rebuilt);
  }
  for (const auto& inst : insts) {
    if (inst->GetType() == REORDER && !march.IsLegalReorder(*inst)) QXDK_INTERNAL_ERROR();
  }
}

}  // namespace

void Compiler::ApplyDataLayouts() {
  const MarchConfig& march = *march_config;
  // Keyed by creation id, so that the walk below never depends on addresses.
  std::map<int32_t, uint64_t> cycles_before;
  for (const auto& inst : insts) cycles_before[inst->id] = march.EvaluateInstPerformance(*inst)->cost;

  PrepareDataLayouts();
  MarkTensorUsers(march, insts);
  CopySharedModelOutputs(march, insts);
  if (march.march == kMarchV31) SplitChannelTransposes(insts);
  const bool second_generation = IsSecondGeneration(march.march);
  for (const auto& inst : insts) {
    if (second_generation && HasOutputOfKind(*inst, 11)) continue;
    inst->SetOutputKind();
  }
  if (second_generation) {
    SearchDataLayouts(march, options, insts);
  } else {
    SelectFirstGenerationLayouts(march, options, insts);
  }
  InsertModelIoBatchMoves(insts);
  SubpassDeleteStupidReorder(insts, march);
  LegalizeReorders(march, insts);
  DecideConcatSplitViews(march, insts);
  DecideInPlaceConcats(march, insts, options.opt_level);
  MarkTensorUsers(march, insts);
  InsertMovesBetweenViews(insts);
  CopyPiecesSharedByViews(march, insts);
  for (const auto& inst : insts) {
    if (!inst->GetViewMode()) continue;
    auto* view = dynamic_cast<DdrInst*>(inst.get());
    if (view == nullptr) QXDK_INTERNAL_ERROR(inst->name, " is a view but no DDR Inst");
    view->BindViewTensors(march);
    // The parts of a first-generation DDR layer live inside its whole tensor, and so do the inputs
    // of a second-generation concat that its producers write in place.
    if (!second_generation || inst->GetType() == CONCAT_SPLIT) view->ShareDdrOfViewParts(march);
  }
  // Both generations keep the march's per-tensor layout hook empty: nothing to call.
  DetermineDdrDimensions(march, insts);
  if (options.advice_us != 0) AdviseAlignedLayers(*this, cycles_before);
  steps_.collect_layer_summary(*this, "after_layout_dim");
  completed_steps.insert(6);
}

}  // namespace qxdk
