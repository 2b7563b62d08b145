// The one entry point of lookup-table evaluation: every kind of table record over an int32
// feature, for the hardware model's units and the compiler's table initialisation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/lut_attr.h"
#include "common/t4.h"

namespace qxdk {

/// The table `attr` applied to `input` (NHWC over `input_dim`) inside `roi` (whole input when its
/// size has a zero component); elements outside are 0. Kind 0 takes input types 1 to 3 and
/// output types 1 and 2; the others as EvaluateV31Lut.
std::vector<int32_t> EvaluateLutAttr(const std::vector<int32_t>& input, const T4<uint32_t>& input_dim,
                                     const std::shared_ptr<lut::LutAttrForTnx>& attr, uint32_t in_type,
                                     uint32_t out_type, const Roi& roi);

}  // namespace qxdk
