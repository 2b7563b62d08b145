// Moving a change view in front of the elementwise instruction that writes its input, when that
// instruction has at most one full-size operand and uniform quantisation: the view then reads the
// full-size operand and the elementwise instruction works in the view's output shape.
#include <algorithm>

#include "inst/elementwise_insts.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

constexpr int32_t kReinterpretKeepW = 8;

bool IsFullSize(const Tensor& t) {
  RequireRealDimMapper(t);
  return t.GetRealDim() != T4<uint32_t>{1, 1, 1, 1};
}

}  // namespace

void PassAdjustChangviewTransposeOrder::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  InstList& insts = pm.insts_;
  for (size_t x = 0; x < insts.size(); ++x) {
    const std::shared_ptr<Inst> view = insts[x];
    if (view->GetType() != CHANGE_VIEW || static_cast<const ChangeViewInst&>(*view).change_kind == kReinterpretKeepW) {
      continue;
    }
    const std::shared_ptr<Tensor> u = view->inputs.at(0);
    if (u->IsModelInput() || u->IsModelOutput()) continue;
    const std::shared_ptr<Tensor> o = view->outputs.at(0);
    const InstList definers = CollectDefinersOfTensor(insts.begin(), insts.end(), u.get());
    const InstList readers = CollectUsersOfTensor(insts.begin(), insts.end(), u.get());
    if (definers.size() != 1 || definers[0]->GetType() != ELEMENTWISE) continue;
    auto& e = static_cast<ElementwiseInst&>(*definers[0]);
    if (e.sq_param == nullptr || !e.sq_param->IsPerTensor()) continue;
    size_t full = 0;
    std::shared_ptr<Tensor> w;
    for (const auto& input : e.inputs) {
      if (IsFullSize(*input)) {
        if (full++ == 0) w = input;
      }
    }
    if (full > 1 || readers.size() > 1) continue;
    if (w == nullptr) w = e.inputs.at(0);
    const Tensor* old_output = e.outputs.at(0).get();

    view->ReplaceInput(u.get(), w);
    e.ReplaceOutputLocked(old_output, o);
    std::shared_ptr<Tensor> n = o->Clone();
    n->name = "new_" + o->name;
    n->DetachFromParent();
    n->attributes->element_type = w->GetElementType();
    n->ResetFeatureType();
    view->ReplaceOutputLocked(o.get(), n);
    e.ReplaceInput(w.get(), n);
    RequireRealDimMapper(*o);
    // The record may be shared with clones of this instruction, whose channel count is not o's.
    e.UnshareSQuantiParam();
    kernel::AdjustPerChannelQuantiSize(*e.sq_param, o->GetRealDim().c);
    const auto at = std::find(insts.begin(), insts.end(), definers[0]);
    std::iter_swap(at, insts.begin() + static_cast<std::ptrdiff_t>(x));
    ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
