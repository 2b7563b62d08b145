// The link from a folded root tensor to the tensor it was folded from.
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

void Tensor::SetFoldedFrom(Tensor& source) {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  if (a.fold_partner != nullptr) QXDK_INTERNAL_ERROR("fold twice?");
  if (GetParentOrSelf() == source.GetParentOrSelf()) QXDK_INTERNAL_ERROR("folded from itself?");
  // Taken before anything is stored, so a source without shared ownership leaves no link.
  std::shared_ptr<Tensor> kept = source.shared_from_this();
  a.fold_partner = std::move(kept);
}

}  // namespace qxdk
