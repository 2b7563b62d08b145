// Replacing the dimension mapper of a root tensor without the checks of SetDimVectorMapper.
#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

void Tensor::SetRealDimMapper(std::vector<int32_t> mapper) {
  if (!IsRoot()) QXDK_INTERNAL_ERROR("only root tensor has dim vector");
  attributes->real_dim_mapper = std::move(mapper);
}

}  // namespace qxdk
