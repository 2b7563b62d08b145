// The first-generation march configuration, for "Q7 " (velna) and "Q7A" (velna2).
#pragma once

#include "march/interface/march_config.h"

namespace qxdk {

class Q7Q7AConfig : public MarchConfig {
 public:
  /// Builds "Q7A" when `second_revision` is set, "Q7 " otherwise.
  explicit Q7Q7AConfig(bool second_revision);
  ~Q7Q7AConfig() override;
};

}  // namespace qxdk
