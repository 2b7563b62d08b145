// Shortening chains of reinterpreting views: a view read only by the next one is skipped, and
// pruning removes it.
#include "common/report.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// Makes a view of kind 7, 8 or 9 read its producer's input when the producer is such a view too
// and feeds nothing else. The producer stays in the list, unread, until the final pruning. In list
// order v1, v2, v3, the view v2 is moved to v1's input and v3 then to the same tensor, so one
// sweep shortens the whole chain.
bool IsReinterpretingView(const Inst& inst) {
  if (inst.GetType() != CHANGE_VIEW) return false;
  const int32_t mode = static_cast<const ChangeViewInst&>(inst).change_kind;
  return mode == 7 || mode == 8 || mode == 9;
}

}  // namespace

void PassMergeViewInst::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  const InstList& insts = pm.insts_;
  for (const auto& view : insts) {
    if (!IsReinterpretingView(*view)) continue;
    if (view->inputs.size() != 1) QXDK_INTERNAL_ERROR("");
    const Tensor* t = view->inputs[0].get();
    const InstList definers = CollectDefinersOfTensor(insts.begin(), insts.end(), t);
    const InstList readers = CollectUsersOfTensor(insts.begin(), insts.end(), t);
    // A second reader, or a model output, still needs the tensor itself.
    if (definers.size() != 1 || readers.size() != 1 || t->IsModelOutput()) continue;
    const Inst& producer = *definers.front();
    if (!IsReinterpretingView(producer)) continue;
    if (producer.GetInputNumber() != 1) QXDK_INTERNAL_ERROR("ChangeView should have a input.");
    view->SetFirstInput(producer.inputs[0]);
  }
  PruneToModelOutputs(pm);
}

}  // namespace qxdk::pass
