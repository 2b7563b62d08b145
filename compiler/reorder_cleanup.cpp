// Batch-order moves of model inputs and outputs, and reorder clean-up.
#include "compiler/reorder_cleanup.h"

#include <algorithm>
#include <string>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"

namespace qxdk {

namespace {

bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

void SetLayout(Tensor& tensor, uint32_t layout) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->layout = layout;
  tensor.attributes->stage_flags[kLayoutDetermined] = true;
}

std::shared_ptr<MoveTensorInst> MakeMove(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                         Inst& origin_of) {
  std::shared_ptr<MoveTensorInst> move = MakeMoveTensorInst(std::move(name), std::move(in), std::move(out));
  move->SetOriginalInst(OriginOf(origin_of));
  return move;
}

void ReplaceLaterInputs(std::vector<std::shared_ptr<Inst>>& insts, size_t after, const Tensor* old,
                        const std::shared_ptr<Tensor>& by) {
  for (size_t j = after + 1; j < insts.size(); ++j) {
    for (auto& in : insts[j]->inputs) {
      if (in.get() == old) in = by;
    }
  }
}

}  // namespace

void InsertModelIoBatchMoves(std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (const auto& inst : insts) {
    std::vector<std::shared_ptr<Tensor>> tensors = inst->inputs;
    tensors.insert(tensors.end(), inst->outputs.begin(), inst->outputs.end());
    std::vector<std::shared_ptr<Inst>> after;
    for (const auto& t : tensors) {
      if (!t->IsModelInput() && !t->IsModelOutput()) continue;
      if (t->GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
        QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
      }
      if (t->GetRealDim().n <= 1) continue;
      const uint32_t layout = t->GetLayout();
      if (GetLayoutDimOrder(layout)[3] == 0) continue;
      const uint32_t nhwc = FindNhwcVariant(layout);
      SetLayout(*t, nhwc);
      std::shared_ptr<Tensor> moved = t->Clone();
      moved->DetachFromParent();
      if (!moved->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
      moved->ResetFeatureType();
      moved->attributes->input_source = kInputFromDdr;
      SetLayout(*moved, layout);
      moved->name = "moved_" + t->name;
      const std::string name = "move_" + t->name + "_to_NHWC";
      if (t->IsModelInput()) {
        for (const auto& other : insts) {
          for (auto& in : other->inputs) {
            if (in == t) in = moved;
          }
        }
        rebuilt.push_back(MakeMove(name, t, moved, *inst));
      } else {
        for (const auto& other : insts) {
          for (auto& out : other->outputs) {
            if (out == t) out = moved;
          }
          auto read = std::find(other->inputs.begin(), other->inputs.end(), t);
          if (read != other->inputs.end()) *read = moved;
        }
        // The move reads what the Inst writes, so it goes after the Inst.
        after.push_back(MakeMove(name, moved, t, *inst));
      }
    }
    rebuilt.push_back(inst);
    rebuilt.insert(rebuilt.end(), after.begin(), after.end());
  }
  insts = std::move(rebuilt);
}

std::shared_ptr<Tensor> FindTensorInLayoutThroughReorders(const std::vector<std::shared_ptr<Inst>>& insts,
                                                          const Tensor& x, uint32_t layout) {
  for (const auto& d : insts) {
    if (d->GetType() != REORDER) continue;
    const bool writes_x =
        std::any_of(d->outputs.begin(), d->outputs.end(), [&](const auto& out) { return out.get() == &x; });
    if (!writes_x) continue;
    const std::shared_ptr<Tensor>& p = d->inputs.at(0);
    if (p->GetLayout() == layout) return p;
    if (std::shared_ptr<Tensor> found = FindTensorInLayoutThroughReorders(insts, *p, layout)) return found;
  }
  return nullptr;
}

void SubpassDeleteStupidReorder(std::vector<std::shared_ptr<Inst>>& insts, const MarchConfig& march) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(insts.size());
  for (size_t i = 0; i < insts.size(); ++i) {
    Inst& inst = *insts[i];
    if (inst.GetType() != REORDER) {
      rebuilt.push_back(insts[i]);
      continue;
    }
    const std::shared_ptr<Tensor> o = inst.inputs.at(0);
    const std::shared_ptr<Tensor> t = inst.outputs.at(0);
    if (o->GetLayout() == t->GetLayout()) {
      ReplaceLaterInputs(insts, i, t.get(), o);
      // A model output must still be written: the dropped reorder leaves a move in its place.
      if (t->IsModelOutput()) rebuilt.push_back(MakeMove(inst.name, o, t, inst));
      continue;
    }
    if (IsSecondGeneration(march.march) && IsSameLayoutBlock(o->GetLayout(), t->GetLayout())) {
      rebuilt.push_back(MakeMove(inst.name, o, t, inst));
      continue;
    }
    rebuilt.push_back(insts[i]);
  }
  insts = std::move(rebuilt);

  rebuilt.clear();
  for (size_t i = 0; i < insts.size(); ++i) {
    Inst& inst = *insts[i];
    if (inst.GetType() != REORDER) {
      rebuilt.push_back(insts[i]);
      continue;
    }
    const std::shared_ptr<Tensor>& x = inst.inputs.at(0);
    const std::shared_ptr<Tensor> y = inst.outputs.at(0);
    std::shared_ptr<Tensor> e = FindTensorInLayoutThroughReorders(rebuilt, *x, y->GetLayout());
    if (e == nullptr) {
      rebuilt.push_back(insts[i]);
      continue;
    }
    ReplaceLaterInputs(insts, i, y.get(), e);
    if (!y->IsModelOutput()) continue;
    std::vector<Inst*> writers;
    for (const auto& candidate : rebuilt) {
      if (std::find(candidate->outputs.begin(), candidate->outputs.end(), e) != candidate->outputs.end()) {
        writers.push_back(candidate.get());
      }
    }
    if (writers.at(0)->GetViewMode()) {
      rebuilt.push_back(MakeMove("MOVE_" + e->name, e, y, inst));
      continue;
    }
    const int32_t output_index = y->GetOutputIndex();
    e->SetFeatureType(kFeatureModelOutput);
    e->SetOutputIndex(output_index);
    e->name = y->name;
  }
  insts = std::move(rebuilt);
}

}  // namespace qxdk
