// The conversions between int8 and uint8 data prepared for the march: an addition of 0x80 on
// the second generation, the first generation's five parameter tensors elsewhere.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// The first-generation path: gives every conversion without them its two weights, two biases
/// and scratch buffer, then records a pass error for every conversion whose inputs are not so.
void FormatInt8Uint8Conversion(PassManager& pm);

}  // namespace qxdk::pass
