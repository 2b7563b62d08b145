// Removal of reinterpreting views that leave the four real dimensions of their tensor unchanged:
// the view's input and output become one tensor and the view leaves the list.
#include "common/report.h"
#include "inst/view_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

bool IsReinterpretingView(const Inst& inst) {
  if (inst.GetType() != CHANGE_VIEW) return false;
  const int32_t mode = static_cast<const ChangeViewInst&>(inst).change_kind;
  return mode == 7 || mode == 8 || mode == 9;
}

void RequireRoot(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
}

// i survives: the readers of o read i, which takes o's longer dim vector.
void JoinTowardsInput(TensorUseIndex& uses, const InstList& insts, const std::shared_ptr<Tensor>& i,
                      const std::shared_ptr<Tensor>& o) {
  if (o->GetFeatureType() != kFeatureNormal) {
    QXDK_INTERNAL_ERROR("reshape output should not be model input or model output.");
  }
  const std::vector<size_t> readers = uses.ReaderPositions(o.get());
  RequireRoot(*i);
  RequireRoot(*o);
  if (i->attributes->real_dim_vector.size() < o->attributes->real_dim_vector.size()) {
    i->SetRealDimMapper(o->attributes->real_dim_mapper);
    i->SetRealDimVector(o->attributes->real_dim_vector);
  }
  for (size_t p : readers) {
    insts[p]->ReplaceInput(o.get(), i);
    uses.NoteUses(p);
  }
}

// o survives, unless the bridge test keeps the view; false when the view stays.
bool JoinTowardsOutput(TensorUseIndex& uses, const InstList& insts, const std::shared_ptr<Tensor>& i,
                       const std::shared_ptr<Tensor>& o) {
  const std::vector<size_t> definers = uses.DefinerPositions(i.get());
  const std::vector<size_t> readers = uses.ReaderPositions(i.get());
  RequireRoot(*i);
  RequireRoot(*o);
  const size_t a = i->attributes->real_dim_vector.size();
  const size_t b = o->attributes->real_dim_vector.size();
  bool short_side_reshapes = false;
  if (std::min(a, b) == 4 && std::max(a, b) > 4) {
    // A view that bridges a four-entry dim vector read by shape-changing instructions and a
    // longer one read only by shape-preserving ones is where the two shapes meet: it stays.
    const Tensor* short_tensor = a == 4 ? i.get() : o.get();
    const Tensor* long_tensor = a == 4 ? o.get() : i.get();
    bool long_side_preserves = true;
    for (const auto& reader : uses.Readers(long_tensor)) {
      long_side_preserves = long_side_preserves && reader->IsShapePreserving();
    }
    for (const auto& reader : uses.Readers(short_tensor)) {
      short_side_reshapes = short_side_reshapes || !reader->IsShapePreserving();
    }
    if (long_side_preserves && short_side_reshapes) return false;
  }
  if (a > b && !short_side_reshapes) o->SetRealDim(i->real_dim);
  for (size_t p : definers) {
    insts[p]->ReplaceOutput(i.get(), o);
    uses.NoteUses(p);
  }
  for (size_t p : readers) {
    insts[p]->ReplaceInput(i.get(), o);
    uses.NoteUses(p);
  }
  return true;
}

}  // namespace

void PassRemoveUselessViewInst::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_->march)) return;
  const InstList& insts = pm.insts_;
  TensorUseIndex uses(insts);
  std::vector<bool> dropped(insts.size(), false);
  InstList kept;
  kept.reserve(insts.size());
  for (size_t position = 0; position < insts.size(); ++position) {
    const std::shared_ptr<Inst>& view = insts[position];
    if (!IsReinterpretingView(*view)) {
      kept.push_back(view);
      continue;
    }
    const std::shared_ptr<Tensor> i = view->inputs.at(0);
    const std::shared_ptr<Tensor> o = view->OutputAt()->shared_from_this();
    RequireRealDimMapper(*o);
    RequireRealDimMapper(*i);
    if (i->real_dim != o->real_dim || (o->IsModelOutput() && !i->IsModelInput()) || i->IsModelOutput()) {
      kept.push_back(view);
      continue;
    }
    bool towards_input = i->IsModelInput();
    if (towards_input && o->IsModelOutput()) {
      // Joined, the model input would be the model output: the view stays and copies it.
      kept.push_back(view);
      continue;
    }
    if (!towards_input) {
      // Definers among the instructions kept so far only: a later or removed one does not count.
      InstList definers;
      for (size_t p : uses.DefinerPositions(i.get())) {
        if (p < position && !dropped[p]) definers.push_back(insts[p]);
      }
      if (definers.size() >= 2) QXDK_INTERNAL_ERROR("tensor has at most 1 definer");
      towards_input = definers.size() == 1 && definers.front()->GetType() == QUANTI_INPUT;
      if (!towards_input && i->GetFeatureType() != kFeatureNormal) {
        QXDK_INTERNAL_ERROR("reshape input should not be model input or model output.");
      }
    }
    if (towards_input) {
      JoinTowardsInput(uses, insts, i, o);
      dropped[position] = true;
    } else if (JoinTowardsOutput(uses, insts, i, o)) {
      dropped[position] = true;
    } else {
      kept.push_back(view);
    }
  }
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
