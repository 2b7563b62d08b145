// The conversion of layer IR into instruction IR (not built yet).
#include "compiler/convert_qxir.h"

#include "common/report.h"

namespace qxdk {

std::shared_ptr<Tensor> ConvertTensor(ConvertQXIR&, const std::shared_ptr<qxir::Tensor>&, TensorRole,
                                      const std::vector<uint32_t>&) {
  QXDK_NOT_IMPLEMENTED("ConvertTensor");
}

}  // namespace qxdk
