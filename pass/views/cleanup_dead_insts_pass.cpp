// Removal of unused instructions and of pairs of element-type conversions that undo each other.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/report.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/remove_inst_if_dead.h"

namespace qxdk::pass {

void PassRemoveUnusedNodes::Run(PassManager& pm) {
  std::map<const Tensor*, int32_t, TensorIdLess> use_counts;
  for (const auto& inst : pm.insts_) {
    for (const auto& t : inst->inputs) ++use_counts[t.get()];
  }
  // Back to front: readers stand after their producers, so the whole of a dead chain has lost its
  // readers by the time the walk reaches its head, and one run removes it.
  std::set<const Inst*> removed;  // membership only
  for (auto it = pm.insts_.rbegin(); it != pm.insts_.rend(); ++it) {
    const Inst& inst = **it;
    const bool needed = std::any_of(inst.outputs.begin(), inst.outputs.end(), [&](const auto& t) {
      auto count = use_counts.find(t.get());
      return t->IsModelOutput() || (count != use_counts.end() && count->second >= 1);
    });
    if (needed) continue;
    removed.insert(&inst);
    for (const auto& t : inst.inputs) --use_counts[t.get()];
  }
  if (removed.empty()) return;
  ++pm.num_changes_;
  InstList kept;
  kept.reserve(pm.insts_.size() - removed.size());
  for (const auto& inst : pm.insts_) {
    if (removed.count(inst.get()) == 0) kept.push_back(inst);
  }
  pm.insts_ = std::move(kept);
}

namespace {

/// A predicate over an ordered pair of instructions: true when the second undoes the first.
class ReciprocalMatcher {
 public:
  virtual bool Match(const Inst& first, const Inst& second) const = 0;
  virtual ~ReciprocalMatcher() = default;
};

/// An element-type conversion followed by the conversion back to the first one's input.
class ElementTypeConversionMatcher : public ReciprocalMatcher {
 public:
  bool Match(const Inst& first, const Inst& second) const override {
    if (first.GetType() != ELEMENT_TYPE_CONVERSION || second.GetType() != ELEMENT_TYPE_CONVERSION) return false;
    if (first.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const Tensor& x = *first.inputs[0];
    const Tensor& y = *second.OutputAt();
    const std::set<const Tensor*> produced = TensorSet(first.outputs);
    if (produced != TensorSet(second.inputs)) return false;
    if (y.GetElementType() != x.GetElementType()) return false;
    RequireRealDimMapper(y);
    RequireRealDimMapper(x);
    // The second conversion's result cannot be handed over when it is a model output: its readers
    // would be rewired while the pair stays, and the pair would match on every walk.
    return y.real_dim == x.real_dim && y.extra_alignment == x.extra_alignment && y.GetLayout() == x.GetLayout() &&
           !y.IsModelOutput();
  }

 private:
  static std::set<const Tensor*> TensorSet(const std::vector<std::shared_ptr<Tensor>>& tensors) {
    std::set<const Tensor*> set;  // membership only
    for (const auto& t : tensors) set.insert(t.get());
    return set;
  }
};

bool HasReader(const InstList& insts, const Tensor* tensor) {
  return std::any_of(insts.begin(), insts.end(), [&](const auto& inst) {
    return std::any_of(inst->inputs.begin(), inst->inputs.end(), [&](const auto& t) { return t.get() == tensor; });
  });
}

}  // namespace

bool RemoveInstIfDead(PassManager& pm, const std::shared_ptr<Inst>& inst) {
  InstList& insts = pm.insts_;
  for (const auto& out : inst->outputs) {
    if (HasReader(insts, out.get()) || out->IsModelOutput()) return false;
  }
  auto it = std::find_if(insts.begin(), insts.end(), [&](const auto& i) { return i->id == inst->id; });
  if (it == insts.end()) QXDK_INTERNAL_ERROR();
  insts.erase(it);
  std::map<int32_t, std::shared_ptr<Inst>> producers;
  for (const auto& input : inst->inputs) {
    const InstList found = CollectDefinersOfTensor(insts.begin(), insts.end(), input.get());
    if (found.size() > 1) QXDK_INTERNAL_ERROR();
    if (found.size() == 1) producers.emplace(found.front()->id, found.front());
  }
  for (const auto& [id, producer] : producers) RemoveInstIfDead(pm, producer);
  return true;
}

void PassEliminateReciprocalInsts::Run(PassManager& pm) {
  const std::vector<std::shared_ptr<ReciprocalMatcher>> matchers = {std::make_shared<ElementTypeConversionMatcher>()};
  bool matched = true;
  while (matched) {
    matched = false;
    const InstList insts = pm.insts_;
    for (const auto& a : insts) {
      if (a->GetInputNumber() != 1 || a->outputs.empty()) continue;
      const InstList readers = CollectUsersOfTensor(insts.begin(), insts.end(), a->outputs[0].get());
      if (readers.size() != 1) continue;
      const std::shared_ptr<Inst> b = readers.front();
      bool only_b = true;
      for (size_t k = 1; k < a->outputs.size() && only_b; ++k) {
        const InstList more = CollectUsersOfTensor(insts.begin(), insts.end(), a->outputs[k].get());
        only_b = more.size() == 1 && more.front() == b;
      }
      if (!only_b) continue;
      const bool accepted =
          std::any_of(matchers.begin(), matchers.end(), [&](const auto& m) { return m->Match(*a, *b); });
      if (!accepted) continue;
      if (b->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
      const Tensor* y = b->outputs[0].get();
      const std::shared_ptr<Tensor> x = a->inputs[0];
      for (const auto& t : CollectUsersOfTensor(insts.begin(), insts.end(), y)) {
        for (size_t pos = t->inputs.size(); pos-- > 0;) {
          if (t->inputs[pos].get() == y) {
            t->inputs[pos] = x;
            break;
          }
        }
      }
      RemoveInstIfDead(pm, b);
      ++pm.num_changes_;
      matched = true;
      break;
    }
  }
}

}  // namespace qxdk::pass
