// The marks of the tensors that need a place in the accelerator's SRAM.
#include <map>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

void SetSramMark(Tensor& tensor, bool needed) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->is_sram_needed = needed;
}

bool IsFirstGeneration(const MarchConfig& march) { return march.march == kMarchQ7 || march.march == kMarchQ7A; }

// The Insts the march hook cannot take yet: a first-generation detection post-process whose table
// is not encoded (the hook refuses it), and a lookup table without its table input.
bool MustWaitForMarchHook(const Inst& inst, const MarchConfig& march) {
  if (inst.GetType() == DETECTION_POST_PROCESS && IsFirstGeneration(march)) {
    return !dynamic_cast<const DetectionPostProcessInst&>(inst).GetIsTableEncoded();
  }
  return inst.GetType() == LUT && inst.GetInputNumber() != 2;
}

}  // namespace

void PassMarkNoSramTensors::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  const std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  std::map<const Tensor*, bool, TensorIdLess> before;
  for (const Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) before[t] = t->IsSramNeeded();

  std::unordered_set<const Tensor*> accelerator_tensors;
  for (const auto& inst : insts) {
    if (march.GetExecutionTarget(*inst) != 1) continue;
    for (auto* list : {&inst->inputs, &inst->outputs}) {
      for (const auto& t : *list) {
        accelerator_tensors.insert(t.get());
        if (!t->IsSramNeeded()) SetSramMark(*t, true);
      }
    }
  }
  for (const auto& inst : insts) {
    if (march.GetExecutionTarget(*inst) == 1) continue;
    for (const auto& t : inst->inputs) {
      if (accelerator_tensors.count(t.get()) == 0 && t->IsSramNeeded()) SetSramMark(*t, false);
    }
  }
  for (const auto& inst : insts) {
    if (MustWaitForMarchHook(*inst, march)) {
      ++pm.num_postponed_changes_;
      continue;
    }
    march.MarkNoSramTensors(*inst);
  }

  for (const Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
    if (before.at(t) != t->IsSramNeeded()) ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
