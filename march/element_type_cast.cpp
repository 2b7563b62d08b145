// The default element-type cast of the march configuration: one ElementTypeConversionInst between
// the tensor and a copy of it in the other type.
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "march/derived_tensor_copy.h"
#include "march/march_config_common.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> MarchConfigCommon::CreateElementTypeCast(
    uint32_t from_type, uint32_t to_type, const std::shared_ptr<Tensor>& tensor) const {
  if (from_type == to_type) {
    QXDK_INTERNAL_ERROR("from_element_type and to_element_type should be different when casting types for tensor ",
                        tensor->name);
  }
  const auto [read, written] = MakeCastEnds(from_type, to_type, tensor);
  // Every caller asks for the conversion's option set.
  auto cast = std::make_shared<ElementTypeConversionInst>(
      "cast_" + read->name + "_from_" + ElementTypeNameOf(from_type) + "_to_" + ElementTypeNameOf(to_type),
      std::vector<std::shared_ptr<Tensor>>{read}, std::vector<std::shared_ptr<Tensor>>{written});
  cast->conversion_flag = 1;
  return {cast};
}

}  // namespace qxdk
