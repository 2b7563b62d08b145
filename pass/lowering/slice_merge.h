// The merge of spatial slices into the convolution or slice that produces their input.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"
#include "inst/inst.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// Folds the slice `slice`, stepping `steps` (h, w) from the origin, into the convolution `conv`
/// that alone produces its input: the convolution's strides grow by the steps and it writes the
/// slice's output; a sumin is sliced to the new output first, in `result` before `conv`.
void MergeSliceIntoConv(const std::shared_ptr<Inst>& conv, const std::shared_ptr<Inst>& slice,
                        const HwPair<int32_t>& steps, std::vector<std::shared_ptr<Inst>>& result, PassManager& pm);

}  // namespace qxdk::pass
