// The detection post-process queries (feature inputs, image information, hardware regions), the
// compute extent of its stable sort, and the split form of ConcatSplitInst.
#include <algorithm>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/view_insts.h"

namespace qxdk {

bool DetectionPostProcessInst::IsFeatureInput(const Tensor* tensor) const {
  const std::vector<std::shared_ptr<Tensor>> features = GetFeatureInputs();
  return std::any_of(features.begin(), features.end(), [tensor](const auto& f) { return f.get() == tensor; });
}

std::shared_ptr<Tensor> DetectionPostProcessInst::GetImInfoInput() const {
  if (flag_a != 0) QXDK_INTERNAL_ERROR();
  const size_t from_end = flag_d != 0 ? 2 : (attributes.image_size_fixed ? 3 : 4);
  if (inputs.size() < from_end) QXDK_INTERNAL_ERROR();
  return inputs.at(inputs.size() - from_end);
}

void DetectionPostProcessInst::SetRoisInOriginalFeature(std::vector<Roi> rois) {
  const std::vector<std::shared_ptr<Tensor>> features = GetFeatureInputs();
  if (rois.size() != features.size()) QXDK_INTERNAL_ERROR();
  for (size_t n = 0; n < rois.size(); ++n) {
    const T4<uint32_t>& dims = features[n]->GetRealDim();
    const Roi& roi = rois[n];
    for (uint32_t axis = 0; axis < 4; ++axis) {
      const int64_t end = static_cast<int64_t>(roi.coord.dim(axis)) + roi.size.dim(axis);
      if (end > dims.dim(axis)) {
        QXDK_INTERNAL_ERROR(
            "Cannot set RoisInOriginalFeature. The current data input tensor is not the origin input tensor, or "
            "theRoi is wrong?");
      }
    }
    if (roi.coord.n != 0 || roi.coord.c != 0) QXDK_INTERNAL_ERROR();
    if (roi.size.n != 0 || roi.size.c != 0) QXDK_INTERNAL_ERROR();
  }
  input_regions = std::move(rois);
}

T4<uint32_t> DppStableSortInst::GetComputeDim() const {
  if (outputs.size() != 1) QXDK_INTERNAL_ERROR();
  return {outputs[0]->GetRealDim().n, 1, 1, 1};
}

ConcatSplitInst::ConcatSplitInst(std::string name, int32_t axis, std::shared_ptr<Tensor> in, std::vector<int32_t> sizes)
    : DdrInst(std::move(name), {std::move(in)}, {}), direction(axis), split_size_(std::move(sizes)) {
  if (split_size_.size() < 2) QXDK_INTERNAL_ERROR("Split number must be > 1 for split operation");
  const size_t zeros = static_cast<size_t>(std::count(split_size_.begin(), split_size_.end(), 0));
  if (zeros != 0 && zeros != split_size_.size()) QXDK_INTERNAL_ERROR("split sizes should be all zeros or none zero");
  for (size_t i = 0; i < split_size_.size(); ++i) {
    std::shared_ptr<Tensor> part = inputs[0]->Clone();
    part->DetachFromParent();
    part->ResetFeatureType();
    part->name = inputs[0]->name + "_split_" + std::to_string(i);
    outputs.push_back(std::move(part));
  }
}

}  // namespace qxdk
