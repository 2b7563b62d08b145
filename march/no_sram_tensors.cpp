// The tensors of an instruction that need no place in ordinary SRAM, on both generations.
#include <set>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// Takes a root tensor out of ordinary SRAM. The SRAM allocation and the range queries read
// is_sram_needed, the per-instruction facts read in_sram: both say the same thing.
void TakeOutOfSram(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->is_sram_needed = false;
  tensor.attributes->in_sram = false;
}

// The element-wise operations whose second operand the instruction can carry as an immediate.
bool TakesImmediateSecondOperand(int32_t mode) {
  static const std::set<int32_t> kModes = {0,  1,  2,  3,  4,  16, 17, 18, 19, 20, 21,
                                           22, 23, 24, 25, 26, 32, 33, 34, 35, 36, 37};
  return kModes.count(mode) != 0;
}

}  // namespace

void Q7Q7AConfig::MarkNoSramTensors(Inst& inst) const {
  if (inst.GetType() != DETECTION_POST_PROCESS) return;
  auto& dpp = dynamic_cast<DetectionPostProcessInst&>(inst);
  if (!dpp.GetIsTableEncoded()) QXDK_INTERNAL_ERROR();
  Tensor& table = *dpp.inputs.at(dpp.inputs.size() - 1);
  if (!table.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  // The encoded table is read from special storage region 0.
  table.attributes->special_region_id = 0;
  TakeOutOfSram(table);
}

void V31Config::MarkNoSramTensors(Inst& inst) const {
  if (inst.GetType() == ELEMENTWISE) {
    const auto& elementwise = dynamic_cast<const ElementwiseInst&>(inst);
    if (elementwise.GetInputNumber() <= 1 || !TakesImmediateSecondOperand(elementwise.mode)) return;
    Tensor& second = *elementwise.inputs.at(1);
    if (second.GetTensorType() != kTensorLiteral && second.GetTensorType() != kTensorLiteralFeature) return;
    if (second.attributes->real_dim_vector.empty() || second.attributes->real_dim_mapper.empty()) {
      ReportMissingDimVectorMapper();
    }
    // A single value travels inside the instruction.
    if (second.GetRealDim().reduceMultiply() == 1) TakeOutOfSram(second);
    return;
  }
  if (inst.GetType() == FILTER) TakeOutOfSram(*inst.OutputAt());
}

}  // namespace qxdk
