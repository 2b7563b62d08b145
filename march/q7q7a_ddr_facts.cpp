// Two first-generation facts about tensors at the DDR side: the regions that overrun the input a
// velna instruction reads, and the model tensors that keep their own layout in DDR.
#include <memory>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/all_insts.h"
#include "march/q7q7a_config.h"

namespace qxdk {

namespace {

// The end (start plus size) along W of the region of its first input that the Inst reads, in
// that tensor's own coordinates, and the input's real W.
std::pair<int64_t, uint32_t> InputWEndAndRealW(const Inst& inst) {
  const Tensor* input = inst.GetInput(0);
  if (input->GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const Roi needed = input->RoiFromParent(inst.InferInputRoisBackward({inst.GetOutputWrittenRoi()}).at(0));
  return {static_cast<int64_t>(needed.coord.w) + needed.size.w, input->GetRealDim().w};
}

// Whether the edge mode of `pad` assembles the block column where its left padding meets the
// data in its first buffer: it copies the data columns that follow the padding there by a region
// resize of fewer columns than the block, which reads past its source as any such resize does,
// and so writes one row past the buffer's region.
bool AssemblesLeftColumnByResize(const PadInst& pad) {
  if (pad.pad_mode_ != 1 || pad.inputs.size() < 2 || !pad.inputs[1]->IsSramBuffer()) return false;
  if (pad.pad_before_.empty()) return false;
  const int32_t index = FindIndexInInstIntList(pad, 2);
  if (index < 0 || static_cast<size_t>(index) >= pad.pad_before_.size()) return false;
  const uint32_t block_w = GetLayoutBlockShape(pad.inputs[0]->GetLayout()).w;
  return block_w > 1 && pad.pad_before_[static_cast<size_t>(index)] % block_w != 0;
}

}  // namespace

std::vector<std::shared_ptr<Tensor>> Q7Q7AConfig::GetRoiWorkaroundTensors(const Inst& inst) const {
  // Only the first velna reads one column past a region that ends at the input's last column.
  if (march != kMarchQ7) return {};
  if (inst.GetType() == ROI_RESIZE) {
    const auto [end, real_w] = InputWEndAndRealW(inst);
    if (end > real_w) return {inst.outputs.at(0)};
  } else if (inst.GetType() == PAD_TENSOR) {
    const auto& pad = static_cast<const PadInst&>(inst);
    std::vector<std::shared_ptr<Tensor>> listed;
    if (pad.pad_after_.at(2) != 0) {
      const auto [end, real_w] = InputWEndAndRealW(inst);
      if (end >= real_w) listed.push_back(inst.outputs.at(0));
    }
    if (AssemblesLeftColumnByResize(pad)) listed.push_back(inst.inputs.at(1));
    return listed;
  }
  return {};
}

bool Q7Q7AConfig::SupportsLayoutInDdr(const Tensor& tensor) const {
  const TensorAttributes& a = *tensor.attributes;
  const bool model_tensor =
      a.region == kFeatureModelOutput || (a.region == kFeatureModelInput && a.input_source == kInputFromDdr);
  if (!model_tensor || a.has_variable_output || a.external_data != nullptr) return false;
  if (!a.shared_data.expired()) return false;
  switch (a.layout) {
    case LAYOUT_NHWC_NATIVE:
    case LAYOUT_NHWC_32C:
    case LAYOUT_NHCW_16W16C:
    case LAYOUT_NCHW_8C:
    case LAYOUT_NHWC_32W2C:
    case LAYOUT_NHWC_4W8C:
      return true;
    default:
      return false;
  }
}

}  // namespace qxdk
