// Removal of the layout transposes at model inputs and outputs whose native mode asks for it: the
// tensor beyond the transpose becomes the model input or output itself.
#include "common/report.h"
#include "inst/shape_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_config.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// Entry k names the input axis that becomes output axis k, so {0, 2, 3, 1} turns dims {1, 3, 224,
// 224} into {1, 224, 224, 3}; kOutputPerm is the inverse and turns them back.
const std::vector<uint32_t> kInputPerm = {0, 2, 3, 1};
const std::vector<uint32_t> kOutputPerm = {0, 3, 1, 2};

bool IsIdentity(const std::vector<uint32_t>& perm) {
  for (size_t i = 0; i < perm.size(); ++i) {
    if (perm[i] != i) return false;
  }
  return true;
}

// An empty list gives true, so a tensor without definers or readers does not block the removal.
bool AllOnAccelerator(const MarchConfig& march, const InstList& insts) {
  for (const auto& inst : insts) {
    if (march.GetExecutionTarget(*inst) != 1) return false;
  }
  return true;
}

// True when the transpose `i` -> `o` leaves and `i` becomes the model output.
bool RemoveOutputTranspose(PassManager& pm, const std::vector<uint32_t>& perm, const std::shared_ptr<Tensor>& i,
                           const std::shared_ptr<Tensor>& o) {
  const InstList& insts = pm.insts_;
  if (perm != kOutputPerm) return false;
  // Once the transpose leaves, nothing defines `o` any more, so a remaining reader of it would be
  // left without a producer.
  if (!CollectUsersOfTensor(insts.begin(), insts.end(), o.get()).empty()) return false;
  const int32_t index = o->GetOutputIndex();
  if (index == -1) {
    ++pm.num_postponed_changes_;
    return false;
  }
  std::vector<uint32_t>& modes = pm.compiler_options_->output_native_mode;
  // An `i` that is already a model output has an index of its own, which the takeover below would
  // overwrite.
  if (modes.at(static_cast<size_t>(index)) != NHWC || i->IsModelOutput()) return false;
  if (!AllOnAccelerator(*pm.march_, CollectDefinersOfTensor(insts.begin(), insts.end(), i.get()))) return false;
  // `i` takes over the output's role, index and annotation. Other readers of `i` are unaffected,
  // since the tensor itself stays.
  i->SetFeatureType(kFeatureModelOutput);
  i->SetOutputIndex(index);
  i->attributes->annotation = o->attributes->annotation;
  // The key is the name of the surviving tensor and the value is the tensor it replaces;
  // RemoveInputTranspose fills the same map in the same way.
  pm.compiler_options_->replaced_io_tensors[i->name] = o;
  modes.at(static_cast<size_t>(index)) = NCHW;
  ++pm.num_changes_;
  return true;
}

// True when the transpose `i` -> `o` leaves and `o` becomes the model input.
bool RemoveInputTranspose(PassManager& pm, const std::vector<uint32_t>& perm, const std::shared_ptr<Tensor>& i,
                          const std::shared_ptr<Tensor>& o) {
  const InstList& insts = pm.insts_;
  if (perm != kInputPerm) return false;
  // The input would be read in NCHW order, which the first generation's inputs do not take: the
  // transpose stays and runs as any other.
  if (IsFirstGenerationMarch(pm.march_config_->march)) return false;
  // The list still holds the transposes dropped earlier in this sweep. An `o` that has just become
  // a model input therefore still shows its old definer here, and a second transpose behind it is
  // refused in this sweep.
  if (!CollectDefinersOfTensor(insts.begin(), insts.end(), i.get()).empty()) return false;
  const int32_t index = i->GetInputIndex();
  if (index == -1) {
    ++pm.num_postponed_changes_;
    return false;
  }
  // A second reader would still need `i` in its old order as the model input.
  if (CollectUsersOfTensor(insts.begin(), insts.end(), i.get()).size() >= 2) return false;
  std::vector<uint32_t>& modes = pm.compiler_options_->input_native_mode;
  if (modes.at(static_cast<size_t>(index)) != NHWC) return false;
  if (!AllOnAccelerator(*pm.march_, CollectUsersOfTensor(insts.begin(), insts.end(), o.get()))) return false;
  if (!o->IsRoot()) QXDK_INTERNAL_ERROR("feature type should be set from root");
  o->SetFeatureType(kFeatureModelInput);
  o->attributes->output_index = -1;
  o->attributes->annotation = i->attributes->annotation;
  o->SetInputIndex(index);
  if (!o->IsRoot()) QXDK_INTERNAL_ERROR("input source should be set from root");
  o->attributes->input_source = i->attributes->input_source;
  // `o` now stands alone as a model input, with no tie to a parent tensor.
  o->DetachFromParent();
  pm.compiler_options_->replaced_io_tensors[o->name] = i;
  modes.at(static_cast<size_t>(index)) = NCHW;
  ++pm.num_changes_;
  return true;
}

}  // namespace

void PassRemoveInputOutputTransposeInst::Run(PassManager& pm) {
  // The survivors go to a separate list, so that pm.insts_ stays complete for the definer and
  // reader searches of the helpers and is not changed while it is iterated.
  InstList kept;
  kept.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != TRANSPOSE) {
      kept.push_back(inst);
      continue;
    }
    const std::vector<uint32_t>& perm = static_cast<const TransposeInst&>(*inst).GetPerm();
    // With no input at all, the bounds-checked access fails before the internal error is reached.
    if (inst->inputs.size() != 1 || inst->outputs.size() != 1) {
      (void)inst->inputs.at(0);
      QXDK_INTERNAL_ERROR("Transpose instruction should have a input and a output");
    }
    const std::shared_ptr<Tensor> i = inst->inputs[0];
    const std::shared_ptr<Tensor> o = inst->outputs[0];
    bool removed = false;
    // A transpose straight from model input to model output stays, because removing it would make
    // one tensor serve as both. Identity permutations are left alone here too.
    if (IsIdentity(perm) || (i->IsModelInput() && o->IsModelOutput())) {
      removed = false;
    } else if (o->IsModelOutput()) {
      removed = RemoveOutputTranspose(pm, perm, i, o);
    } else if (i->IsModelInput()) {
      removed = RemoveInputTranspose(pm, perm, i, o);
    }
    if (!removed) kept.push_back(inst);
  }
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
