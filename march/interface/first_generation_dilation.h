// The dilations a first-generation convolution takes: one rule that both the model check and the
// compile apply, each finding with its support rule and the check's words.
#pragma once

#include <cstdint>
#include <vector>

#include "march/interface/support_rules.h"

namespace qxdk {

/// One refused condition of a convolution's dilation.
struct DilationFinding {
  SupportRuleId rule;
  const char* message;  ///< the model check's words
};

/// The findings of a first-generation convolution of dilation (dh, dw) at stride (sh, sw), in the
/// check's order; none when the march takes it. It takes a dilation of 1, 2 or 4 on each axis, no
/// larger on H than on W, and, on each axis dilated, a multiple of the stride there (a stride of 0
/// divides nothing and leaves its axis out).
std::vector<DilationFinding> FirstGenerationDilationFindings(int32_t dh, int32_t dw, int32_t sh, int32_t sw);

}  // namespace qxdk
