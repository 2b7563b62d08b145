// View binding of the DDR-layer instructions: the pieces learn their joined tensor, and the
// joined tensor its pieces.
#include "common/report.h"
#include "inst/ddr_inst.h"
#include "inst/tensor.h"

namespace qxdk {

void DdrInst::BindViewTensors(const MarchConfig& march) {
  RequireDdrLayer();
  // Leaves before anything is written, so an instruction touching model input or output binds none
  // of its tensors.
  if (TouchesModelIo(march)) return;
  Tensor* whole = nullptr;
  if (IsJoining()) {
    if (outputs.size() != 1) QXDK_INTERNAL_ERROR(name, " joins into ", outputs.size(), " outputs");
    whole = outputs[0].get();
  } else {
    if (inputs.size() != 1) QXDK_INTERNAL_ERROR(name, " splits ", inputs.size(), " inputs");
    whole = inputs[0].get();
  }
  Tensor* root = whole->GetParentOrSelf();
  // Keeps bindings one level deep: a tensor that already points at a joined root cannot become a
  // root with pieces of its own.
  if (!root->attributes->view_root.expired()) QXDK_INTERNAL_ERROR(root->name, " is itself a view piece");
  const std::shared_ptr<Tensor> shared_root = root->shared_from_this();
  for (Tensor* piece : GetSmallTensors()) {
    const int32_t kind = piece->GetTensorType();
    // Other kinds of tensor, such as weights, are skipped rather than reported.
    if (kind != kTensorFeature && kind != kTensorLiteralFeature) continue;
    if (!piece->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    if (!piece->attributes->view_root.expired()) QXDK_INTERNAL_ERROR(piece->name, " is bound to a view already");
    // The link is weak, so a piece does not keep its joined tensor alive, and expired() reads as
    // unbound.
    piece->attributes->view_root = shared_root;
    root->attributes->view_pieces.insert(piece->shared_from_this());
  }
}

}  // namespace qxdk
