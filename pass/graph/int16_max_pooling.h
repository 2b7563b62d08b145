// The scratch buffers of the second-generation int16 max pooling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Appends to `pooling`'s inputs an SRAM buffer named `name` of `element_type` with the identity
/// mapper and the first shift of its first input: working storage that no instruction writes
/// before the pooling, so the passes that order features by their writers pass it by. With two or more layout series in
/// `series`, the dims become (1, B / 128, 16, 8) for the largest element count B of `dims` aligned to any of those
/// layouts' blocks (rounded up to 128); with fewer, the buffer keeps `dims`.
void AddPoolingScratchBuffer(PassManager& pm, Inst& pooling, const std::string& name, const T4<uint32_t>& dims,
                             uint32_t element_type, const std::vector<uint32_t>& series);

}  // namespace qxdk::pass
