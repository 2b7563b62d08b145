// Removal of transposes whose permutation is the identity: each becomes a move of the whole
// input into the whole output, whatever the quantisation shifts of the two sides.
#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "pass/views/whole_tensor_move.h"

namespace qxdk::pass {

namespace {

bool IsIdentity(const std::vector<uint32_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != i) return false;
  }
  return true;
}

}  // namespace

void PassRemoveUselessTransposeInst::Run(PassManager& pm) {
  const InstList& insts = pm.insts_;
  InstList kept;
  kept.reserve(insts.size());
  for (const auto& inst : insts) {
    if (inst->GetType() != TRANSPOSE) {
      kept.push_back(inst);
      continue;
    }
    if (inst->inputs.size() != 1 || inst->outputs.size() != 1) {
      QXDK_INTERNAL_ERROR("Transpose instruction should have a input and a output");
    }
    const std::shared_ptr<Tensor> i = inst->inputs[0];
    const std::shared_ptr<Tensor> o = inst->outputs[0];
    if (!IsIdentity(static_cast<const TransposeInst&>(*inst).GetPerm())) {
      kept.push_back(inst);
      continue;
    }
    // A transpose moves bytes: an output of another shift reads them at its own shift, as the
    // output of a transpose of real axes does. Joining the two tensors would requantise instead.
    if (CollectDefinersOfTensor(insts.begin(), insts.end(), i.get()).size() > 1) {
      QXDK_INTERNAL_ERROR("definer should be one or zero.");
    }
    kept.push_back(MakeWholeTensorMove(*inst, i, o));
  }
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
