// The lowering of bounded ReLU activations: folded into the convolution that produces their
// input, or run as one or two 1x1 unit convolutions; on the second generation a bound below 127,
// an int16 feature or channels of different shifts become a clamp, and a bound below 127 after a
// convolution a byte table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

/// A 1x1 convolution copying every channel of `input` into `output`, adding `bias_value` at
/// `bias_shift`; channels grouped by `group_size` when their count is a multiple of it.
std::shared_ptr<ConvInst> MakeUnitConv(const std::string& name, const std::shared_ptr<Tensor>& input,
                                       const std::shared_ptr<Tensor>& output, int8_t bias_value, int8_t bias_shift,
                                       uint32_t group_size);

/// The second generation's byte table that clips an int8 value at `bound` (0 to 126) in the
/// value's own units: 0 up to 0, the value itself below the bound, the bound from there on.
std::shared_ptr<lut::LutAttrV31ForInt8> MakeBoundedReluTable(uint32_t bound);

/// The largest bound that MakeBoundedReluFastTable takes: 256 times a value past it leaves the
/// table's last interpolated slot.
constexpr uint32_t kLargestFastTableBound = 123;

/// The fast table of the second generation's convolution unit that clips the unit's 16-bit result
/// into an int8 value at `bound` (0 to kLargestFastTableBound) in the value's own units, as
/// MakeBoundedReluTable does an int8 value.
std::shared_ptr<lut::LutAttrV31ConvLut> MakeBoundedReluFastTable(uint32_t bound);

/// Folds the clip of `relux` (offset `offset` below 127 at output shift `shift`) into the
/// convolution that alone produces its input, appending what still follows to `result`; false,
/// with nothing changed, when that cannot be done. `index` is the ReluX's place in the list.
bool FoldReluXIntoProducer(PassManager& pm, std::vector<std::shared_ptr<Inst>>& result, ReluX& relux, size_t index,
                           uint32_t group_size, int32_t offset, int32_t shift);

/// Appends to `result` what replaces the ReluX at `index` of the pass manager's list.
void LowerReluX(PassManager& pm, std::vector<std::shared_ptr<Inst>>& result, const std::shared_ptr<Inst>& entry,
                size_t index, uint32_t group_size);

}  // namespace qxdk::pass
