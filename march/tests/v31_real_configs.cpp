// The real second-generation configurations and placed root features of the lowering tests.
#include "march/tests/v31_real_configs.h"

#include <map>
#include <memory>

#include "march/make_march_config.h"
#include "testsupport/sram_model.h"

namespace qxdk::march_test {

const V31Config& GetV31Config(uint32_t march_code) {
  // The map owns each configuration until the program ends, and its nodes do not move, so
  // references returned earlier stay valid when another march is added.
  static std::map<uint32_t, std::unique_ptr<MarchConfig>> configs;
  std::unique_ptr<MarchConfig>& config = configs[march_code];
  if (config == nullptr) config = MakeMarchConfig(march_code);
  // A march code whose configuration is not a V31Config throws std::bad_cast here.
  return dynamic_cast<const V31Config&>(*config);
}

const V31Config& RealV31Config(const std::string& march) {
  return GetV31Config(march == "V31" ? kMarchV31 : march == "V3E" ? kMarchV3E : kMarchV3S);
}

std::shared_ptr<Tensor> MakePlacedFeature(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                                          uint32_t layout, uint32_t group, uint32_t element_type) {
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout, element_type);
  const uint32_t width = TensorBlockUnits(*t, config);
  // Range and position share the offset group * width: at width 4, group 2 starts at 8, just past
  // groups 0 and 1.
  t->sram_range = SramRange(width, config.slice_height, group * width, 1);
  t->sram_position = SramPosition(static_cast<int32_t>(group * width), 0);
  return t;
}

}  // namespace qxdk::march_test
