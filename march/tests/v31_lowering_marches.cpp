// The second-generation configurations of the lowering tests.
#include "march/tests/v31_lowering_marches.h"

#include <map>
#include <memory>

#include "march/make_march_config.h"

namespace qxdk::march_test {

// Makes the configuration of a code on its first request and returns the same object afterwards;
// the reference cast throws std::bad_cast if another kind of configuration was made.
const V31Config& GetV31Config(uint32_t march_code) {
  static std::map<uint32_t, std::unique_ptr<MarchConfig>> configs;
  std::unique_ptr<MarchConfig>& config = configs[march_code];
  if (config == nullptr) config = MakeMarchConfig(march_code);
  return dynamic_cast<const V31Config&>(*config);
}

}  // namespace qxdk::march_test
