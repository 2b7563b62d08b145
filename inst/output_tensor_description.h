// The text graph dumps print for an instruction's output tensor.
#pragma once

#include <cstdint>
#include <string>

#include "inst/inst.h"

namespace qxdk {

/// The layout table's name of `layout`; a layout the table lacks stops with the runtime's check.
const char* GetLayoutName(uint32_t layout);

/// The runtime's name of `element_type`; a type it lacks stops with the runtime's check.
const char* GetElementTypeName(uint32_t element_type);

/// "out=" + the output's extent (its dimension vector with `by_dim_vector`, else the real extent
/// and, when aligned further, the aligned extent in parentheses), a label line break (a backslash
/// and an n), the layout name, the DDR layout when it differs, the element type and, above
/// 8 bits, the byte order. The empty text unless the instruction has exactly one output.
std::string DescribeOutputTensor(const Inst& inst, bool by_dim_vector);

}  // namespace qxdk
