// The operator kind of every tensor read by a gather or a scatter, for the packed model's feature
// descriptions.
#include "common/report.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

constexpr uint32_t kOutputByModelInputScatter = 12;
constexpr uint32_t kOutputByModelInputGather = 13;

}  // namespace

void PassSetGatherScatterInput::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    const int32_t type = inst->GetType();
    if (type != GATHER && type != SCATTER) continue;
    // In list order, so a tensor read by both keeps the kind of its last reader.
    for (const auto& in : inst->inputs) {
      if (!in->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
      in->attributes->output_kind = type == GATHER ? kOutputByModelInputGather : kOutputByModelInputScatter;
    }
  }
}

}  // namespace qxdk::pass
