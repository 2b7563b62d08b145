// The three second-generation marches that the lowering tests run each case on, with their
// configurations made once through MakeMarchConfig.
#pragma once

#include <cstdint>

#include "march/interface/march_code.h"
#include "march/v31_config.h"

namespace qxdk::march_test {

struct V31March {
  const char* name;
  uint32_t code;
};

/// "V31", "V3E" and "V3S".
inline constexpr V31March kV31Marches[] = {{"V31", kMarchV31}, {"V3E", kMarchV3E}, {"V3S", kMarchV3S}};

/// The configuration of one of kV31Marches, made on first use and kept for the test program.
const V31Config& GetV31Config(uint32_t march_code);

/// The regular expression of an internal-error report with an empty message.
inline constexpr const char* kEmptyInternalError = "in <>, internal error: \nPlease contact QXDK team";

}  // namespace qxdk::march_test
