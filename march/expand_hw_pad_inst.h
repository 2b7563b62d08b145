// The replacement of a second-generation pad in h and w by copies, edge broadcasts and constant
// fills, one Inst per written piece of the output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"

namespace qxdk {

class Inst;
class Tensor;

/// Appends to `result`, in execution order, the Insts that write what `pad` writes of `output`:
/// the input copied into the middle and the eight border pieces filled with the pad value (mode 0)
/// or broadcast from the input's edges (mode 1). `in_dims` are the input's root dims; `pl`, `pr`,
/// `pt`, `pb` the pads left and right in W, top and bottom in H. Nothing is appended when the
/// pad's written region is empty.
void ExpandHwPadInst(std::vector<std::shared_ptr<Inst>>& result, const Inst& pad, const std::shared_ptr<Tensor>& input,
                     const std::shared_ptr<Tensor>& output, const T4<uint32_t>& in_dims, uint32_t& pl, uint32_t& pr,
                     uint32_t& pt, uint32_t& pb);

}  // namespace qxdk
