// Readers, definers, the mapper check, origin links and pruning to the model outputs.
#include "pass/view_services.h"

#include <algorithm>
#include <deque>
#include <set>

#include "common/report.h"

namespace qxdk::pass {

namespace {

// Compares addresses, so two tensors with equal contents or names still count as different.
bool Holds(const std::vector<std::shared_ptr<Tensor>>& tensors, const Tensor* tensor) {
  return std::any_of(tensors.begin(), tensors.end(), [&](const auto& t) { return t.get() == tensor; });
}

}  // namespace

InstList CollectUsersOfTensor(InstList::const_iterator first, InstList::const_iterator last, const Tensor* tensor) {
  InstList users;
  for (; first != last; ++first) {
    if (*first != nullptr && Holds((*first)->inputs, tensor)) users.push_back(*first);
  }
  return users;
}

InstList CollectDefinersOfTensor(InstList::const_iterator first, InstList::const_iterator last, const Tensor* tensor) {
  InstList definers;
  for (; first != last; ++first) {
    if (*first != nullptr && Holds((*first)->outputs, tensor)) definers.push_back(*first);
  }
  return definers;
}

void RequireRealDimMapper(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
}

void LinkToOriginalOf(Inst& made, Inst& replaced) {
  // Links never form a chain: if B replaced A and C then replaces B, C points straight to A.
  made.SetOriginalInst(replaced.original_inst != nullptr ? replaced.original_inst.get() : &replaced);
}

// Walks backwards from the instructions that write a model output. The list must hold no null
// entries here, and if nothing writes a model output it ends up empty.
void PruneToModelOutputs(PassManager& pm) {
  const InstList& insts = pm.insts_;
  // Membership only: the kept list below follows the instruction list, never this set's order.
  std::set<const Inst*> live;
  std::deque<const Inst*> queue;
  for (const auto& inst : insts) {
    const bool writes_output =
        std::any_of(inst->outputs.begin(), inst->outputs.end(), [](const auto& t) { return t->IsModelOutput(); });
    if (writes_output && live.insert(inst.get()).second) queue.push_back(inst.get());
  }
  while (!queue.empty()) {
    const Inst* inst = queue.front();
    queue.pop_front();
    for (const auto& input : inst->inputs) {
      for (const auto& definer : CollectDefinersOfTensor(insts.begin(), insts.end(), input.get())) {
        // Only a first insertion queues the instruction, so a definer shared by several readers is
        // handled once and the walk ends.
        if (live.insert(definer.get()).second) queue.push_back(definer.get());
      }
    }
  }
  InstList kept;
  for (const auto& inst : insts) {
    if (live.count(inst.get()) != 0) kept.push_back(inst);
  }
  // insts refers to this same list, so it can be replaced only after the loop above has finished
  // reading it.
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
