// The SRAM scratch input of reorders from NHCW_8W4C to NHWC_32C.
#include "common/report.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

constexpr uint32_t kLayoutNhcw8W4C = 14;
constexpr uint32_t kLayoutNhwc32C = 136;

}  // namespace

void PassSetSramBufferForReorder::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != REORDER) continue;
    // A second input is the buffer of an earlier run.
    if (inst->GetInputNumber() > 1) continue;
    const std::shared_ptr<Tensor>& in = inst->inputs.at(0);
    const std::shared_ptr<Tensor>& out = inst->outputs.at(0);
    if (in->attributes->layout != kLayoutNhcw8W4C || out->attributes->layout != kLayoutNhwc32C) continue;
    std::shared_ptr<Tensor> buffer = in->Clone();
    buffer->DetachFromParent();
    buffer->name = "BUF_of_" + inst->name;
    buffer->ResetFeatureType();
    if (!buffer->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
    buffer->attributes->tensor_type = kTensorSramBuffer;
    inst->inputs.push_back(std::move(buffer));
    ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
