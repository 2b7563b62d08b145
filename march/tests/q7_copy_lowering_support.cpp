// The real first-generation configurations and placed root tensors of the copy lowering tests.
#include "march/tests/q7_copy_lowering_support.h"

#include "march/make_march_config.h"
#include "testsupport/sram_model.h"

namespace qxdk::march_test {

// Supplies the copy lowering tests with configurations and placed tensors. Both configurations are
// built on the first call, whichever march is asked for, and live until the program ends, so the
// references stay valid. A name other than "Q7A" gets the Q7 one.
const Q7Q7AConfig& RealQ7Config(const std::string& march) {
  static const std::unique_ptr<MarchConfig> q7 = MakeMarchConfig(kMarchQ7);
  static const std::unique_ptr<MarchConfig> q7a = MakeMarchConfig(kMarchQ7A);
  return dynamic_cast<const Q7Q7AConfig&>(march == "Q7A" ? *q7a : *q7);
}

std::shared_ptr<Tensor> MakePlacedQ7Feature(const Q7Q7AConfig& config, const std::string& name,
                                            const T4<uint32_t>& dims, uint32_t layout, uint32_t group,
                                            uint32_t element_type) {
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout, element_type);
  const uint32_t width = TensorBlockUnits(*t, config);
  t->sram_range = SramRange(width, config.slice_height, group * width, 1);
  // Group 0 starts at slice 0 and group 1 at slice `width`, so equally wide features in the two
  // share no slice.
  t->sram_position = SramPosition(static_cast<int32_t>(group * width), 0);
  return t;
}

}  // namespace qxdk::march_test
