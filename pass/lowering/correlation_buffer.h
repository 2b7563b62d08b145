// The int16 scratch buffers of a second-generation correlation.
#pragma once

#include <cstdint>
#include <vector>

#include "common/t4.h"
#include "inst/conv_insts.h"
#include "march/v31_config.h"

namespace qxdk::pass {

/// Makes buffer `k` of `correlation` (an int16 feature named the correlation's name + "_BUFFER_"
/// + k) and puts it into the correlation's inputs, in place of an earlier buffer `k`. With two or
/// more layout series in `series`, `dims` becomes (1, E / 128, 16, 8) for the largest element
/// count E of `dims` rounded to any of those layouts' blocks (itself rounded up to 128); with
/// fewer, the buffer keeps `dims`. The layout of the first series is recorded for the buffer.
void AddCorrelationBuffer(CorrelationInst& correlation, const V31Config& march, uint8_t k, T4<uint32_t>& dims,
                          const std::vector<uint32_t>& series);

}  // namespace qxdk::pass
