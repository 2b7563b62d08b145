// The real first-generation configurations and placed root tensors of the lowering tests.
#include "march/tests/q7_placed_tensors.h"

#include "march/make_march_config.h"
#include "testsupport/sram_model.h"

namespace qxdk::march_test {

const Q7Q7AConfig& RealQ7Config(const std::string& march) {
  static const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  static const std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  return dynamic_cast<const Q7Q7AConfig&>(march == "Q7A" ? *q7a : *q7);
}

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
