// The real second-generation configurations and placed root features of the lowering tests.
#include "march/tests/v31_real_configs.h"

#include "march/make_march_config.h"
#include "testsupport/sram_model.h"

namespace qxdk::march_test {

const V31Config& RealV31Config(const std::string& march) {
  static const std::unique_ptr<MarchConfig> v31 = MakeMarchConfig(kMarchV31);
  static const std::unique_ptr<MarchConfig> v3e = MakeMarchConfig(kMarchV3E);
  static const std::unique_ptr<MarchConfig> v3s = MakeMarchConfig(kMarchV3S);
  const MarchConfig& config = march == "V31" ? *v31 : march == "V3E" ? *v3e : *v3s;
  return dynamic_cast<const V31Config&>(config);
}

std::shared_ptr<Tensor> MakePlacedFeature(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                                          uint32_t layout, uint32_t group, uint32_t element_type) {
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout, element_type);
  const uint32_t width = TensorBlockUnits(*t, config);
  t->sram_range = SramRange(width, config.slice_height, group * width, 1);
  t->sram_position = SramPosition(static_cast<int32_t>(group * width), 0);
  return t;
}

}  // namespace qxdk::march_test
