// The bit-exact lookup-table hardware of the second generation: the int8 byte tables, the int16
// interpolated tables with their linear segments and the fast table of the convolution unit.
#pragma once

#include <cstdint>
#include <vector>

#include "common/lut_attr.h"
#include "common/t4.h"

namespace qxdk {

/// The int8 tables over `input` (NHWC over `input_dim`): even channels the first table, odd ones
/// the second, indexed by the byte read as unsigned. Elements outside `roi` (whole input when its
/// size has a zero component) are 0.
std::vector<int8_t> EvaluateV31Int8Lut(const std::vector<int8_t>& input, const T4<uint32_t>& input_dim,
                                       const lut::LutAttrV31ForInt8& attr, const Roi& roi);

/// Kinds 1 to 3 over int32 `input` values, which must fit the input type (`in_type` 1 int8,
/// 2 int16; `out_type` 1 int8, 2 int16); elements outside `roi` are 0. Kind 0 and an unknown
/// kind are refused: the march's lookup-table evaluation serves kind 0.
std::vector<int32_t> EvaluateV31Lut(const std::vector<int32_t>& input, const T4<uint32_t>& input_dim,
                                    const lut::LutAttrForTnx& attr, uint32_t in_type, uint32_t out_type,
                                    const Roi& roi);

}  // namespace qxdk
