// DDR sharing between tensors, and the DDR paddings of model tensors.
#include "common/report.h"
#include "inst/ddr_inst.h"
#include "inst/tensor.h"

namespace qxdk {

// Links feature tensors that use another tensor's DDR, and stores the padding of a tensor in DDR.
// A link has two ends that must change together: the sharer refers to the target root, and the
// target's attributes list the sharer. Chains are refused on both sides. DdrInst makes and removes
// such links for the parts of a split or join.
bool Tensor::ShareDdrWith(Tensor& other) {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  if (!IsFeature() || !other.IsFeature()) QXDK_INTERNAL_ERROR();
  if (HasDdrSharers() || SharesDdr())
    QXDK_INTERNAL_ERROR(GetDescription(), " already shares DDR, now with ", other.GetDescription());
  if (other.SharesDdr()) QXDK_INTERNAL_ERROR();
  Tensor* target = other.GetParentOrSelf();
  attributes->ddr_share_target = target->shared_from_this();
  // The other tensor's attributes are its root's: the root and all its views see the sharer.
  return other.attributes->ddr_sharers.insert(shared_from_this());
}

void Tensor::StopSharingDdrWith(Tensor& other) {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  Tensor* target = other.GetParentOrSelf();
  // A call naming a target other than the current one leaves both ends of the link untouched.
  if (attributes->ddr_share_target.lock().get() != target) return;
  attributes->ddr_share_target.reset();
  target->attributes->ddr_sharers.erase(this);
}

T4<uint32_t> Tensor::GetDdrPaddingDim() const {
  const std::vector<uint32_t>& p = attributes->ddr_padding;
  // With the order left, top, right, bottom, a padding of {1, 2, 3, 4} adds 2 + 4 = 6 to h and 1 +
  // 3 = 4 to w.
  return {0, p.at(1) + p.at(3), p.at(0) + p.at(2), 0};
}

void Tensor::SetDdrPadding(std::vector<uint32_t> padding) {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  if (padding.size() != 4) {
    QXDK_INTERNAL_ERROR("attributes should have 4 values, in order to indicate that left, top, right, bottom");
  }
  attributes->ddr_padding = std::move(padding);
}

void DdrInst::ShareDdrOfViewParts(const MarchConfig& march) {
  RequireDdrLayer();
  if (TouchesModelIo(march)) return;
  const std::vector<Tensor*> parts = GetSmallTensors();
  Tensor* whole = nullptr;
  if (IsJoining()) {
    whole = OutputAt();
  } else {
    if (inputs.size() != 1) QXDK_INTERNAL_ERROR();
    whole = inputs[0].get();
  }
  for (Tensor* part : parts) part->ShareDdrWith(*whole);
}

void DdrInst::StopSharingDdrOfViewParts() {
  for (Tensor* part : GetSmallTensors()) {
    // Parts without a live target are skipped.
    if (const std::shared_ptr<Tensor> target = part->attributes->ddr_share_target.lock()) {
      part->StopSharingDdrWith(*target);
    }
  }
}

}  // namespace qxdk
