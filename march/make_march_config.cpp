// The factory of march configurations.
#include "march/make_march_config.h"

#include <cstdlib>
#include <string>

#include "common/report.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {

// Builds the configuration class that serves the march code, checks its geometry and hands
// ownership to the caller. Every march but V3S leaves right after that check; V3S goes on to have
// its march code and SRAM geometry overwritten, with an environment variable choosing among three
// sizes.
std::unique_ptr<MarchConfig> MakeMarchConfig(uint32_t march_code) {
  std::unique_ptr<MarchConfig> config;
  switch (march_code) {
    case kMarchQ7:
      config = std::make_unique<Q7Q7AConfig>(false);
      break;
    case kMarchQ7A:
      config = std::make_unique<Q7Q7AConfig>(true);
      break;
    case kMarchV31:
    case kMarchV3E:
    case kMarchV3S:
      config = std::make_unique<V31Config>(march_code);
      break;
    default:
      // This call must not return: `config` is still null and is dereferenced just below.
      ReportErrorAndExit("this compiler does not support march ", MarchDisplayName(march_code));
  }
  config->CheckRuntimeGeometry();
  if (march_code != kMarchV3S) return config;

  // "V3S" compiles as "V31" with its own SRAM size; the chip code stays in requested_march.
  config->march = kMarchV31;
  config->slice_num = 512;
  config->slice_height = 1024;
  QXDK_CHECK(config->requested_march == kMarchV3S);
  const char* cfg = std::getenv("QXDK_V313_SRAM_CFG");
  // Without the variable, the 512 by 1024 geometry set above stands.
  if (cfg == nullptr) return config;
  const std::string size(cfg);
  if (size == "2M") {
    QXDK_INFO("config compile for 2M sram");
    config->slice_num = 512;
    config->slice_height = 512;
  } else if (size == "4M") {
    QXDK_INFO("config compile for 4M sram");
    config->slice_num = 512;
    config->slice_height = 1024;
  } else if (size == "6M") {
    QXDK_INFO("config compile for 6M sram");
    config->slice_num = 768;
    config->slice_height = 1024;
  } else {
    ReportErrorAndExit("QXDK_V313_SRAM_CFG support 2M,4M,6M only");
  }
  // Follows the size choice because it scales with slice_num: 6M gives 6144 times slice_word, 2M
  // and 4M give 4096 times.
  config->dpp_config.dpp_size_a = config->slice_num * 8 * config->slice_word;
  return config;
}

}  // namespace qxdk
