// Removal of transposes whose permutation is the identity: a move where the quantisation shifts
// of the two sides agree, else the two tensors become one.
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

// One shift stands for every channel.
std::vector<int8_t> WidenedShifts(const Tensor& tensor) {
  std::vector<int8_t> shifts = tensor.attributes->shifts;
  if (shifts.size() == 1) {
    RequireRealDimMapper(tensor);
    shifts.assign(tensor.GetRealDim().c, shifts.front());
  }
  return shifts;
}

// The readers of `o` read `i`; `o` must be ordinary.
void JoinTowardsInput(const InstList& insts, const std::shared_ptr<Tensor>& i, const Tensor& o) {
  if (o.GetFeatureType() != kFeatureNormal) {
    QXDK_INTERNAL_ERROR("transpose output should not be model input or model output.");
  }
  for (const auto& reader : CollectUsersOfTensor(insts.begin(), insts.end(), &o)) reader->ReplaceInput(&o, i);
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
    const std::vector<int8_t> in_shifts = WidenedShifts(*i);
    if (in_shifts == WidenedShifts(*o)) {
      if (CollectDefinersOfTensor(insts.begin(), insts.end(), i.get()).size() > 1) {
        QXDK_INTERNAL_ERROR("definer should be one or zero.");
      }
      kept.push_back(MakeWholeTensorMove(*inst, i, o));
      continue;
    }
    switch (i->GetFeatureType()) {
      case kFeatureModelInput:
        if (o->IsModelOutput()) {
          QXDK_INTERNAL_ERROR(
              "Invalid layer, which is useless but its input is model input and its output is model output");
        }
        JoinTowardsInput(insts, i, *o);
        break;
      case kFeatureModelOutput:
        if (o->IsModelOutput()) {
          kept.push_back(inst);
        } else {
          JoinTowardsInput(insts, i, *o);
        }
        break;
      case kFeatureNormal: {
        const InstList definers = CollectDefinersOfTensor(insts.begin(), insts.end(), i.get());
        const InstList readers = CollectUsersOfTensor(insts.begin(), insts.end(), i.get());
        for (const auto& definer : definers) definer->ReplaceOutput(i.get(), o);
        for (const auto& reader : readers) reader->ReplaceInput(i.get(), o);
        break;
      }
      default:
        QXDK_INTERNAL_ERROR("transpose input should not be model input or model output.");
    }
  }
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
