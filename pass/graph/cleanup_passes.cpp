// The output and literal clean-up passes: constant reshapes, unsupported or extra output
// operators, and shape-preserving QuantiFlatten instructions leave the list.
#include <algorithm>

#include "common/report.h"
#include "inst/model_io_tensors.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// Takes instructions out of the pass manager's list and rewires the tensors around them. The two
// output passes share ReplaceOutputOperators and differ in their option checks and in the
// predicates they hand it: which instruction goes, and which of its inputs become model outputs
// instead. The literal and QuantiFlatten passes redirect readers from the removed instruction's
// output to its input. Those two collect the survivors in a separate list and install it only
// after the loop, because the loop still scans the old one.
bool LiteralDataEmpty(const Tensor& t) {
  const TensorAttributes& a = *t.attributes;
  // Only the vector that matches the element type is tested, so data held under another type
  // counts as empty.
  switch (t.GetElementType()) {
    case ELEMENT_TYPE_INT8:
      return a.int8_data.empty();
    case ELEMENT_TYPE_INT16:
      return a.int16_data.empty();
    case ELEMENT_TYPE_INT32:
      return a.int32_data.empty();
    case ELEMENT_TYPE_INT64:
      return a.int64_data.empty();
    case ELEMENT_TYPE_FLOAT32:
      return a.float_data.empty();
    case ELEMENT_TYPE_UINT8:
      return a.uint8_data.empty();
    case ELEMENT_TYPE_UINT16:
      return a.uint16_data.empty();
    case ELEMENT_TYPE_UINT32:
      return a.uint32_data.empty();
    case ELEMENT_TYPE_INT4:
      return a.int4_data.empty();
    case ELEMENT_TYPE_UINT4:
      return a.uint4_data.empty();
    case ELEMENT_TYPE_FLOAT64:
    case ELEMENT_TYPE_UINT64:
      QXDK_UNREACHABLE("should not come here, need specialization");
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", t.GetElementType());
  }
}

// Removes the victims that `is_victim` picks, in list order, making their inputs that `promote`
// accepts model outputs at the place the victim's outputs held; the per-output mode list follows
// the new output count.
template <typename IsVictim, typename Promote>
void ReplaceOutputOperators(PassManager& pm, IsVictim is_victim, Promote promote) {
  std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  // The index stays put after an erase, because the next instruction has moved into slot i. It
  // never goes back, so an earlier instruction that becomes removable through a promotion is not
  // looked at again in this run.
  for (size_t i = 0; i < insts.size();) {
    const std::shared_ptr<Inst> victim = insts[i];
    if (!is_victim(*victim)) {
      ++i;
      continue;
    }
    // The list has to be gathered before the loop below resets the victim's outputs, or their
    // places would be lost.
    std::vector<Tensor*> outputs = GetModelOutputTensors(insts);
    size_t position = 0;
    for (const auto& out : victim->outputs) {
      if (!out->IsModelOutput()) QXDK_INTERNAL_ERROR();
      out->ResetFeatureType();
      auto it = std::find(outputs.begin(), outputs.end(), out.get());
      if (it != outputs.end()) {
        // The last output found decides the place, counted after the earlier ones were erased.
        // With outputs A, B, C, D and a victim that writes B and C, both are found at 1; promoted
        // inputs P and Q then give A, P, Q, D.
        position = static_cast<size_t>(it - outputs.begin());
        outputs.erase(it);
      }
    }
    position = std::min(position, outputs.size());
    for (const auto& in : victim->inputs) {
      // An input that is already a model output keeps its place, which also stops a tensor listed
      // twice among the inputs from being inserted twice.
      if (!promote(*in) || in->IsModelOutput()) continue;
      in->ResetFeatureType();
      in->SetFeatureType(kFeatureModelOutput);
      outputs.insert(outputs.begin() + static_cast<std::ptrdiff_t>(position++), in.get());
    }
    // Erasing and inserting shift the later tensors, so the whole list is renumbered from 0.
    for (size_t k = 0; k < outputs.size(); ++k) outputs[k]->SetOutputIndex(static_cast<int32_t>(k));
    insts.erase(insts.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<uint32_t>& modes = pm.compiler_options_->output_native_mode;
    // An empty list grows with ANY, the mode that asks for nothing.
    modes.resize(outputs.size(), modes.empty() ? static_cast<uint32_t>(ANY) : modes.front());
    ++pm.num_changes_;
  }
  GetModelInputTensors(insts);
  GetModelOutputTensors(insts);
}

// Compares tensor identity, so a different tensor object with equal contents does not count.
bool Reads(const Inst& inst, const Tensor* t) {
  return std::any_of(inst.inputs.begin(), inst.inputs.end(), [&](const auto& in) { return in.get() == t; });
}

// Also true for an instruction without outputs.
bool AllOutputsAreModelOutputs(const Inst& inst) {
  return std::all_of(inst.outputs.begin(), inst.outputs.end(), [](const auto& t) { return t->IsModelOutput(); });
}

}  // namespace

void PassRemoveLiteralOp::Run(PassManager& pm) {
  if (!pm.march_config_->IsV31Family()) return;
  std::vector<std::shared_ptr<Inst>> kept;
  kept.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    const bool candidate = inst->GetType() == RESHAPE && (inst->OutputAt()->GetTensorType() == kTensorLiteral ||
                                                          inst->OutputAt()->GetTensorType() == kTensorLiteralFeature);
    if (!candidate) {
      kept.push_back(inst);
      continue;
    }
    if (inst->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor>& constant = inst->inputs[0];
    if (LiteralDataEmpty(*constant)) QXDK_INTERNAL_ERROR("Layer Input Data is empty!");
    const Tensor* out = inst->OutputAt();
    // Scans the full list, not just the kept part, so readers on either side are redirected. In a
    // chain of constant reshapes the second one then has the first one's constant as its input.
    for (const auto& user : pm.insts_) {
      if (Reads(*user, out)) user->ReplaceInput(out, constant);
    }
  }
  pm.insts_ = std::move(kept);
}

void PassRemoveUnsupportedOutputOp::Run(PassManager& pm) {
  if (pm.compiler_options_->remove_unsupported_output_op == 0) return;
  const MarchConfig& march = *pm.march_config_;
  ReplaceOutputOperators(
      pm,
      [&](const Inst& inst) {
        return march.GetExecutionTarget(inst) == 1 && AllOutputsAreModelOutputs(inst) && march.IsV31Family() &&
               inst.GetType() == DETECTION_POST_PROCESS;
      },
      [](const Tensor& t) { return t.GetTensorType() == kTensorFeature; });
}

void PassRemoveExtraOutputCpuOp::Run(PassManager& pm) {
  if (pm.compiler_options_->remove_extra_output_cpu_op == 0) return;
  const MarchConfig& march = *pm.march_config_;
  const std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  // Looks at the live list, so readers that this pass has already erased no longer count.
  auto unused = [&](const Tensor* t) {
    return std::none_of(insts.begin(), insts.end(), [&](const auto& inst) { return Reads(*inst, t); });
  };
  ReplaceOutputOperators(
      pm,
      [&](const Inst& inst) {
        if (march.GetExecutionTarget(inst) == 1 || !inst.IsCpuOnly()) return false;
        return std::all_of(inst.outputs.begin(), inst.outputs.end(),
                           [&](const auto& t) { return t->IsModelOutput() && unused(t.get()); });
      },
      [](const Tensor&) { return true; });
}

void PassRemoveQuantiFlattern::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  std::vector<std::shared_ptr<Inst>> kept;
  kept.reserve(insts.size());
  for (size_t i = 0; i < insts.size(); ++i) {
    const std::shared_ptr<Inst>& q = insts[i];
    if (q->GetType() != QUANTIFLATTEN) {
      kept.push_back(q);
      continue;
    }
    if (q->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    const std::shared_ptr<Tensor> in = q->inputs[0];
    const std::shared_ptr<Tensor> out = q->outputs.size() == 1 ? q->outputs[0] : nullptr;
    if (out == nullptr) QXDK_INTERNAL_ERROR("inst ", q->name, " has ", q->GetOutputNumber(), " outputs");
    // Differing dimensions mean readers cannot take the input in place of the output, so the
    // instruction stays.
    if (in->GetRealDim() != out->GetRealDim()) {
      kept.push_back(q);
      continue;
    }
    // The input's feature type is about to be overwritten by the output's; a normal feature has no
    // other role to lose.
    if (in->GetTensorType() != kTensorFeature || in->GetFeatureType() != kFeatureNormal) {
      pm.AddError("quantiflattern input is not normal feature");
    } else {
      const int32_t output_index = out->GetOutputIndex();
      in->SetFeatureType(out->GetFeatureType());
      if (out->IsModelOutput()) in->SetOutputIndex(output_index);
    }
    // Redirecting at once handles chains: for a to b to c, the second instruction already reads a
    // when the loop reaches it.
    for (size_t j = i + 1; j < insts.size(); ++j) insts[j]->ReplaceInput(out.get(), in);
    ++pm.num_changes_;
  }
  insts = std::move(kept);
}

}  // namespace qxdk::pass
