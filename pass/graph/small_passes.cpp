// The small passes whose work is a check, one call into the march or a lowering routine, or
// nothing, and the group representative.
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/squanti_inst.h"
#include "march/interface/support_rules.h"
#include "pass/graph/group_root.h"
#include "pass/passes.h"

namespace qxdk::pass {

void PassCheckSconv::Run(PassManager& pm) {
  // The first chip applies shifts alone after its units: a scale-quantised layer other than a
  // convolution (refused below) or a rescale (run as a multiply-add with shifts) cannot run there.
  if (pm.march_config_->march == kMarchQ7) {
    for (const auto& inst : pm.insts_) {
      if (inst->GetType() == CONV || inst->GetType() == RESCALE) continue;
      const auto* scaled = dynamic_cast<const SQuantiInst*>(inst.get());
      if (scaled == nullptr || scaled->sq_param == nullptr) continue;
      const Inst& layer = inst->original_inst != nullptr ? *inst->original_inst : *inst;
      RefuseByRule(SupportRuleId::kVelnaScaleQuantised, "layer \"", layer.name,
                   "\": a scale-quantised layer is not supported on velna, which applies no output scale");
    }
  }
  uint32_t scale_convs = 0;
  uint32_t plain_convs = 0;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV) continue;
    const auto* conv = dynamic_cast<const ConvInst*>(inst.get());
    // A convolution quantised by scale carries its requantisation record.
    if (conv != nullptr && conv->sq_param != nullptr) {
      ++scale_convs;
    } else {
      ++plain_convs;
    }
  }
  if (scale_convs == 0) return;
  if (pm.march_config_->march == kMarchQ7) pm.AddError("Do not support SAlphaPlusConvolution");
  if (plain_convs != 0) pm.AddError("AlphaPlusConvolution and SAlphaPlusConvolution should not appear in one model");
}

void PassFormatPadInst::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> formatted = pm.march_config_->AddPadTensorBuffers(pm.insts_);
  if (formatted.size() != pm.insts_.size()) QXDK_INTERNAL_ERROR();
  for (size_t i = 0; i < formatted.size(); ++i) {
    if (formatted[i]->GetInputNumber() != pm.insts_[i]->GetInputNumber()) {
      ++pm.num_changes_;
      break;
    }
  }
  pm.insts_ = std::move(formatted);
}

namespace {
// The shared body of the passes that have nothing left to do; they never keep a list sweeping.
void RunNothing(PassManager&) {}
}  // namespace

void PassExplicitlyPadWeightBias::Run(PassManager& pm) { RunNothing(pm); }
void PassSetWorkModeForConcatC::Run(PassManager& pm) { RunNothing(pm); }

Tensor* FindGroupRoot(TensorParentTable& parents, Tensor* tensor) {
  Tensor* current = tensor;
  for (;;) {
    Tensor*& parent = parents[current];
    if (parent == nullptr) return nullptr;
    if (parent == current) return current;
    current = parent;
  }
}

}  // namespace qxdk::pass
