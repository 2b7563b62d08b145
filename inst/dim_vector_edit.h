// The shape-writing steps that the instruction classes' shape inference shares: copying an
// input's dim vector and mapper, editing a dim vector axis by axis, and the checks around them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/t4.h"
#include "inst/tensor.h"

namespace qxdk {

/// The mapper of `tensor`'s root; an empty one is "should SetRealDimVectorAndMapper first".
const std::vector<int32_t>& RequireDimVectorMapper(const Tensor& tensor);

/// The output takes a copy of the input's mapper, then of its dim vector (the input must be a root).
void CopyInputShape(Tensor& output, const Tensor& input);

/// Stores `mapper`, then `dims`, on the root `output`.
void SetMapperAndDimVector(Tensor& output, std::vector<int32_t> mapper, std::vector<uint32_t> dims);

/// The input root's dim vector with every entry mapped to an axis whose bit is set in `axes`
/// (bit 0 n .. bit 3 c) replaced by that axis's element of `values`.
std::vector<uint32_t> EditDimVector(const Tensor& input, const T4<uint32_t>& values, uint32_t axes);

/// Bits of EditDimVector's axis set.
inline constexpr uint32_t kAxisN = 1u << 0;
inline constexpr uint32_t kAxisH = 1u << 1;
inline constexpr uint32_t kAxisW = 1u << 2;
inline constexpr uint32_t kAxisC = 1u << 3;

/// The output takes the input's mapper and its dim vector edited towards `expected` on `axes`;
/// when the output's real extent is then not `expected`, the user error `message`.
void EditInputShapeChecked(Tensor& output, const Tensor& input, const T4<uint32_t>& expected, uint32_t axes,
                           std::string_view message);

/// The number of entries of `mapper` equal to `axis`.
uint32_t CountMapperEntries(const std::vector<int32_t>& mapper, int32_t axis);

/// A divisor taken from an instruction attribute: zero is the T4 division report with the
/// divisor shown as a T4, never a division fault.
void RequireNonZeroDivisor(const T4<uint32_t>& divisor);

/// A window stride about to divide: zero is the internal error "Invalid stride, the stride can't be 0.".
void RequireNonZeroStride(uint32_t stride);

/// The user error of a window larger than its padded input (whose output extent would otherwise
/// wrap to about 4 billion): the window and the padded input, each height x width, after `name`.
[[noreturn]] void FailWindowLargerThanInput(std::string_view name, int64_t kernel_h, int64_t kernel_w, int64_t padded_h,
                                            int64_t padded_w);

}  // namespace qxdk
