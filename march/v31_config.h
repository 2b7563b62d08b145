// The second-generation march configuration, for "V31" (doraq), "V3E" (doraq-e) and
// "V3S" (doraq-k317-03).
#pragma once

#include "march/interface/march_config.h"

namespace qxdk {

class V31Config : public MarchConfig {
 public:
  /// Builds the configuration of `march_code`; its SRAM geometry is the runtime's for that code.
  explicit V31Config(uint32_t march_code);
  ~V31Config() override;
};

}  // namespace qxdk
