// The link between a root tensor and the temporary tensor that serves it.
#include <memory>

#include "common/report.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"

namespace qxdk {

void Tensor::LinkTempTensor(const std::shared_ptr<Tensor>& temp) {
  TensorAttributes& a = RootAttributes("attributes must be set from root tensors");
  if (temp == nullptr || !temp->IsRoot()) QXDK_INTERNAL_ERROR("temp tensor must be root");
  // Taken from the temporary's own ownership, so a temporary nobody holds any more fails here.
  a.temp_tensor = std::shared_ptr<Tensor>(temp->weak_from_this());
  temp->attributes->temp_owner = weak_from_this();
}

}  // namespace qxdk
