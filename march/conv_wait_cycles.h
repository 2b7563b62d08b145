// The least wait count of a second-generation convolution instruction, from plain values of the
// instruction, its sub-kernel instructions and its companion records.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "march/interface/conv_unit_records.h"

namespace qxdk {

/// The cycles the instruction must at least wait so that the pipeline drains; a flag combination
/// the module cannot run, or fewer sub-kernels than announced, ends the run with a user error.
uint32_t ConvMinimumWaitCycles(const ConvWaitInput& in);

}  // namespace qxdk
