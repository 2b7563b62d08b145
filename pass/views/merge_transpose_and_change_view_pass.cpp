// Folding transposes into one another and absorbing fake-swap views into transposes on V31, then
// turning identity transposes into moves.
#include <algorithm>
#include <unordered_map>

#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

using Perm = std::vector<uint32_t>;

// Works in rounds until one folds nothing. A round walks the list once, and a transpose, or a view
// whose kind stands for a four-axis swap, is folded into a neighbouring transpose: the
// permutations are composed, the survivor is rewired in place and the folded instruction is left
// out of the next list. The EdgeIndex answers who writes and who reads a tensor and must be told
// of each rewiring; instructions folded earlier in the round still count in it. Once no fold is
// left, identity transposes are replaced by moves.
const Perm* FakeSwapPerm(const Inst& inst) {
  static const std::vector<Perm> kPerms = {{0, 3, 2, 1}, {0, 2, 1, 3}, {0, 1, 3, 2},
                                           {1, 0, 2, 3}, {2, 1, 0, 3}, {3, 1, 2, 0}};
  if (inst.GetType() != CHANGE_VIEW) return nullptr;
  const int32_t mode = static_cast<const ChangeViewInst&>(inst).change_kind;
  // Kinds 1 to 6 index the table from 0; any other view gives null and is left alone.
  return mode >= 1 && mode <= 6 ? &kPerms[mode - 1] : nullptr;
}

// q[i] = a[b[i]]: a, then b.
Perm Compose(const Perm& a, const Perm& b) {
  Perm q(b.size());
  for (size_t i = 0; i < b.size(); ++i) q[i] = a.at(b[i]);
  return q;
}

bool Holds(const std::vector<std::shared_ptr<Tensor>>& tensors, const Tensor* t) {
  return std::any_of(tensors.begin(), tensors.end(), [t](const auto& x) { return x.get() == t; });
}

// The producers and readers of every tensor over the sweep's list, kept up to date as folds
// rewire instructions in place, so that each answer is the one a scan of that list would give.
class EdgeIndex {
 public:
  // Keeps raw pointers, so the instructions have to outlive the index.
  explicit EdgeIndex(const InstList& insts) {
    for (const auto& inst : insts) {
      for (const auto& t : inst->outputs) Add(producers_[t.get()], inst.get());
      for (const auto& t : inst->inputs) Add(readers_[t.get()], inst.get());
    }
  }

  const std::vector<Inst*>& Producers(const Tensor* t) const { return Find(producers_, t); }
  const std::vector<Inst*>& Readers(const Tensor* t) const { return Find(readers_, t); }

  // Call after the instruction's outputs have changed: Moved looks at what it holds now.
  void OutputMoved(Inst* inst, const Tensor* from, const Tensor* to) {
    Moved(producers_, inst->outputs, inst, from, to);
  }
  void InputMoved(Inst* inst, const Tensor* from, const Tensor* to) { Moved(readers_, inst->inputs, inst, from, to); }

 private:
  using Edges = std::unordered_map<const Tensor*, std::vector<Inst*>>;

  static void Add(std::vector<Inst*>& list, Inst* inst) {
    // An instruction that names one tensor twice counts as one reader.
    if (std::find(list.begin(), list.end(), inst) == list.end()) list.push_back(inst);
  }

  static const std::vector<Inst*>& Find(const Edges& edges, const Tensor* t) {
    static const std::vector<Inst*> kNone;
    const auto found = edges.find(t);
    return found == edges.end() ? kNone : found->second;
  }

  static void Moved(Edges& edges, const std::vector<std::shared_ptr<Tensor>>& now, Inst* inst, const Tensor* from,
                    const Tensor* to) {
    // The old edge stays while the instruction still holds the tensor in another slot.
    if (!Holds(now, from)) {
      auto& list = edges[from];
      list.erase(std::remove(list.begin(), list.end(), inst), list.end());
    }
    if (Holds(now, to)) Add(edges[to], inst);
  }

  Edges producers_;
  Edges readers_;
};

// Only four-axis permutations fold.
const Perm* FourAxisPerm(const Inst& inst) {
  const Perm& perm = static_cast<const TransposeInst&>(inst).GetPerm();
  return perm.size() == 4 ? &perm : nullptr;
}

const Tensor* OnlyInput(const Inst& inst) {
  if (inst.inputs.size() != 1) QXDK_INTERNAL_ERROR("");
  return inst.inputs[0].get();
}

// The one transpose that writes `t`, read only by its one reader, when `t` is no model output.
Inst* SoleTransposeProducer(const EdgeIndex& index, const Tensor* t) {
  const auto& producers = index.Producers(t);
  // The transpose is about to stop writing t, so a second reader or a model output would lose its
  // value.
  if (producers.size() != 1 || index.Readers(t).size() != 1 || producers[0]->GetType() != TRANSPOSE ||
      t->IsModelOutput()) {
    return nullptr;
  }
  return producers[0];
}

bool FoldTransposeAfterTranspose(EdgeIndex& index, Inst& b) {
  const Tensor* t = OnlyInput(b);
  Inst* a = SoleTransposeProducer(index, t);
  if (a == nullptr) return false;
  const Perm* pa = FourAxisPerm(*a);
  const Perm* pb = FourAxisPerm(b);
  if (pa == nullptr || pb == nullptr) return false;
  // A permutation {0, 2, 1, 3} followed by {0, 3, 2, 1} gives {0, 3, 1, 2}.
  static_cast<TransposeInst&>(*a).SetPerm(Compose(*pa, *pb));
  const std::shared_ptr<Tensor> o = b.OutputAt()->shared_from_this();
  if (a->outputs.size() != 1) QXDK_INTERNAL_ERROR("");
  const Tensor* old = a->outputs[0].get();
  a->outputs[0] = o;
  index.OutputMoved(a, old, o.get());
  return true;
}

bool FoldTransposeBeforeView(EdgeIndex& index, Inst& view, const Perm& f) {
  const Tensor* t = OnlyInput(view);
  Inst* transpose = SoleTransposeProducer(index, t);
  if (transpose == nullptr) return false;
  const Perm* p = FourAxisPerm(*transpose);
  if (p == nullptr) return false;
  static_cast<TransposeInst&>(*transpose).SetPerm(Compose(*p, f));
  const std::shared_ptr<Tensor> o = view.OutputAt()->shared_from_this();
  const Tensor* old = transpose->OutputAt();
  transpose->SetOutput(o);
  index.OutputMoved(transpose, old, o.get());
  return true;
}

bool FoldViewBeforeTranspose(EdgeIndex& index, Inst& view, const Perm& f) {
  const Tensor* o = view.OutputAt();
  const auto& readers = index.Readers(o);
  if (readers.size() != 1 || readers[0]->GetType() != TRANSPOSE || o->IsModelOutput()) return false;
  Inst* transpose = readers[0];
  const Perm* p = FourAxisPerm(*transpose);
  if (p == nullptr) return false;
  // The view acts first, so its permutation is the first argument, the reverse of
  // FoldTransposeBeforeView. Other readers of the view's input are unaffected.
  static_cast<TransposeInst&>(*transpose).SetPerm(Compose(f, *p));
  if (view.inputs.size() != 1) QXDK_INTERNAL_ERROR("");
  transpose->SetFirstInput(view.inputs[0]);
  index.InputMoved(transpose, o, view.inputs[0].get());
  return true;
}

}  // namespace

void MergeTransposeAndChangeView::Run(PassManager& pm) {
  if (pm.march_->march != kMarchV31) return;
  // A folding round drops at least one instruction, so the loop ends.
  for (bool folded = true; folded;) {
    folded = false;
    const InstList& current = pm.insts_;
    // Rebuilt each round. In a chain of three transposes the second folds into the first, but its
    // output then has two recorded writers, so the third waits for the next round.
    EdgeIndex index(current);
    InstList next;
    next.reserve(current.size());
    for (const auto& inst : current) {
      bool dropped = false;
      if (inst->GetType() == TRANSPOSE) {
        dropped = FoldTransposeAfterTranspose(index, *inst);
      } else if (const Perm* f = FakeSwapPerm(*inst)) {
        // The second fold is tried when the first did nothing, so a view is absorbed once.
        dropped = FoldTransposeBeforeView(index, *inst, *f) || FoldViewBeforeTranspose(index, *inst, *f);
      }
      if (dropped) {
        folded = true;
      } else {
        next.push_back(inst);
      }
    }
    // Counts rounds that folded, not folds.
    if (folded) ++pm.num_changes_;
    pm.insts_ = std::move(next);
  }
  const Perm identity = {0, 1, 2, 3};
  for (auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE || static_cast<const TransposeInst&>(*inst).GetPerm() != identity) continue;
    const std::shared_ptr<Tensor> o = inst->OutputAt()->shared_from_this();
    if (inst->inputs.size() != 1) QXDK_INTERNAL_ERROR("");
    // The move writes the same output tensor, so its readers need no rewiring.
    auto move = MakeMoveTensorInst("Move_" + inst->name, inst->inputs[0], o);
    LinkToOriginalOf(*move, *inst);
    inst = std::move(move);
    ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
