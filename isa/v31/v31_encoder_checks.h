// The rules the second-generation generators and unit models share about finished words: stride
// agreement and SRAM range conflicts of the two convolutions of a bundle, the masked comparison of
// two units' registers under the convolution share mode, the convolution compute mode and the
// element widths of a tensor range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isa/v31/v31_binst.h"
#include "march/interface/march_config.h"

namespace qxdk::isa {

/// The stride words of two tensors must agree in N, C, H and W (checked in that order); a pair
/// agrees when equal or when either value is 0. The first that disagrees is the internal error
/// "sram N stride must be the same" (C, H, W likewise).
void CheckSramStrides(const V31TensorStride& x, const V31TensorStride& y);

/// Two range words whose occupied slices may overlap must be the two halves of one circular
/// range: same element type, size, power-of-two flag, first slice and offset, starts at least a
/// slice height (or exactly half the range) apart and in different slice rows. `block_width` is
/// the number of slices one block row spans. Every failure is an internal error without message.
void CheckSramRangeConflict(const MarchConfig& march, const V31TensorRange& x, const V31TensorRange& y,
                            uint32_t block_width);

/// The first and last slice (inclusive) a range word occupies: its rows fill a slice down to the
/// slice height and continue `block_width` slices further on.
std::pair<int64_t, int64_t> GetRangeSliceSpan(uint32_t slice_height, const V31TensorRange& range, uint32_t block_width);

/// Compares register word `x` of one convolution unit with the same register `y` of the other
/// under `mask`, unless `x` is the register `written` loads; a difference in a bit of the mask
/// prints "Instruction error detected" and aborts.
void CheckShareModeRegister(const V31BInst& written, const V31BInst& x, const V31BInst& y, uint64_t mask);

/// "Instruction error detected" on the error stream, then abort. The two SRAM records are not named.
[[noreturn]] void ReportSramConflict(const std::string& record_a, const std::string& record_b);

/// The convolution unit's compute mode, 7 to 13, of a combination of its input and weight kinds;
/// an illegal combination is an internal error naming it ("1w fin is illegal to stride 2 conv").
uint32_t GetConvComputeMode(bool two_wide_input, bool double_kernel_weight, bool stride_2, bool depthwise, bool sparse);

/// The weight rows one convolution takes in the convolution unit with its big-kernel flag set: the
/// taps of each sub-kernel rounded up to the weight block's width, summed and divided by that
/// width, times the channel groups (1 for a depthwise convolution, else the input channels in
/// bytes) rounded up to the block's channels and divided by them. The unit holds at most
/// kBigKernelWeightRows; a kernel with more needs the flag clear.
uint64_t CountBigKernelWeightRows(const std::vector<uint32_t>& sub_kernel_taps, uint32_t block_w, uint32_t block_c,
                                  uint32_t channel_groups);
inline constexpr uint64_t kBigKernelWeightRows = 512;

/// The bits of an `element_type_t` code: 0 gives 4, 1 gives 8, 2 gives 16, 3 gives 32; 4 (INVALID)
/// is the unreachable report "Invalid element type", anything else an internal error.
uint32_t GetElementBitWidth(uint32_t element_code);

/// The internal error "invalid index for direction " + `index`: a layout's dimension order named
/// a dimension above 3.
[[noreturn]] void FailInvalidDirection(uint32_t index);

}  // namespace qxdk::isa
