// The default bodies of MarchConfig that read Insts and tensors: execution targets and the
// instruction-level defaults. They belong with the march classes, above the instruction IR.
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/march_config.h"

namespace qxdk {

uint32_t MarchConfig::GetExecutionTarget(const Inst& inst) const {
  switch (inst.GetType()) {
    case ROI_ALIGN:
      return 3;
    case RCNN_POST_PROCESS:
    case SOFTMAX_OUTPUT:
    case POST_PROCESS_DPP_RESULT:
    case FILTER_POST_PROCESS:
    case DPP_STABLE_SORT:
    case CPU_COPY_FILL:
    case CHANNEL_MAX_POST_PROCESS:
    case HEATMAP_POST_PROCESS:
    case GATHER:
    case ONNX_GATHER:
    case GATHER_ELEMENTS:
    case TOP_K:
      return 2;
    default:
      return 1;
  }
}

bool MarchConfig::IsHeterogeneousInst(const Inst& inst) const { return GetExecutionTarget(inst) != 1; }

T4<uint32_t> MarchConfig::GetTensorByteStrides(const Tensor&, bool) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetTensorByteStrides");
}
uint32_t MarchConfig::GetTensorSramByteSize(const Tensor&, bool) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetTensorSramByteSize");
}
uint32_t MarchConfig::GetLoadStoreByteSize(const Inst&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetLoadStoreByteSize");
}
uint64_t MarchConfig::GetCompressedUnitSize(const Tensor&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetCompressedUnitSize");
}
bool MarchConfig::IsCompressible(const Tensor&, bool, bool) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::IsCompressible");
}
SramPosition MarchConfig::GetTensorLastSramPosition(const Inst&, const Tensor&, int32_t*) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetTensorLastSramPosition");
}
TensorAlignmentMap MarchConfig::GetModeTensorAlignments(const Inst&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetModeTensorAlignments");
}
TensorAlignmentMap MarchConfig::GetTensorAlignments(const Inst&, const TensorAlignmentMap&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetTensorAlignments");
}
TensorAlignmentMap MarchConfig::DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::DetermineTensorAlignments");
}
void MarchConfig::FillInstCheckInfo(const Inst&, InstCheckRecord*) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::FillInstCheckInfo");
}
std::vector<uint64_t> MarchConfig::GetTensorBlockSteps(const Inst&, bool, uint32_t) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetTensorBlockSteps");
}
uint32_t MarchConfig::GetDdrByteOffset(const Tensor&, const T4<uint32_t>&, bool, bool, bool) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetDdrByteOffset");
}
std::vector<uint32_t> MarchConfig::GetTensorAccessBlocks(const Tensor&, const Roi&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetTensorAccessBlocks");
}

}  // namespace qxdk
