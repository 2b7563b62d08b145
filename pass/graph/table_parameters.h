// The lookup-table records that the table-parameter tensors of softmax, division and layer
// normalisation describe, checked against the element-wise unit that looks values up through them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/lut_attr.h"
#include "inst/tensor.h"

namespace qxdk::pass {

/// The record of `table` (int16 parameters, or an int8 tensor holding them as text), through which
/// layer `layer` looks `in_type` values up into `out_type` values; `role` names the table in the
/// messages ("exponent table"). A tensor that holds no valid parameters, or a table whose form the
/// element-wise unit does not look such values up through, is an unsupported model naming the layer.
std::shared_ptr<lut::LutAttrForTnx> ReadTableParameters(const Tensor& table, const std::string& layer, const char* role,
                                                        uint32_t in_type, uint32_t out_type);

}  // namespace qxdk::pass
