// Root tensors of any kind placed in a first-generation configuration's SRAM at a chosen slice.
#include "march/tests/q7_placed_tensors.h"

#include "testsupport/sram_model.h"

namespace qxdk::march_test {

std::shared_ptr<Tensor> MakePlacedQ7Tensor(const Q7Q7AConfig& config, const std::string& name, int32_t kind,
                                           const T4<uint32_t>& dims, uint32_t layout, uint32_t first_slice,
                                           uint32_t groups, uint32_t element_type) {
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout, element_type);
  t->SetTensorType(kind);
  const uint32_t width = TensorBlockUnits(*t, config);
  t->sram_range = SramRange(width, config.slice_height, first_slice, groups);
  t->sram_position = SramPosition(static_cast<int32_t>(first_slice), 0);
  return t;
}

}  // namespace qxdk::march_test
