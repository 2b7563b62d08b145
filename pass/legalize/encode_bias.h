// The bias splitting of PassEncodeBias, callable on its own.
#pragma once

#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Re-expresses every unencoded integer convolution bias at its accumulator's shift as mantissas
/// the march holds with per-channel exponents (through the bias shifts) and, where the bias field
/// alone cannot hold a value, an int8 constant sumin "part_of_" + bias name appended to the
/// convolution. A value the march cannot represent is an unsupported model.
void SplitConvolutionBiases(PassManager& pm);

}  // namespace qxdk::pass
