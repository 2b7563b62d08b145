// The shape-writing steps shared by the instruction classes' shape inference.
#include "inst/dim_vector_edit.h"

#include <utility>

#include "common/report.h"

namespace qxdk {

// The result refers to the tensor's own attributes, so copy it before changing that mapper.
const std::vector<int32_t>& RequireDimVectorMapper(const Tensor& tensor) {
  const std::vector<int32_t>& mapper = tensor.attributes->real_dim_mapper;
  if (mapper.empty()) ReportMissingDimVectorMapper();
  return mapper;
}

void CopyInputShape(Tensor& output, const Tensor& input) {
  output.SetDimVectorMapper(input.attributes->real_dim_mapper);
  output.SetRealDimVector(input.GetRealDimVector());
}

void SetMapperAndDimVector(Tensor& output, std::vector<int32_t> mapper, std::vector<uint32_t> dims) {
  output.SetDimVectorMapper(std::move(mapper));
  output.SetRealDimVector(std::move(dims));
}

// With mapper {0, 1, 2, 3}, dims {2, 8, 8, 16} and a C value of 32 under kAxisC become {2, 8, 8,
// 32}.
std::vector<uint32_t> EditDimVector(const Tensor& input, const T4<uint32_t>& values, uint32_t axes) {
  const std::vector<int32_t>& mapper = RequireDimVectorMapper(input);
  std::vector<uint32_t> dims = input.GetRealDimVector();
  if (dims.size() != mapper.size()) QXDK_INTERNAL_ERROR("different dim vector and mapper size");
  for (size_t i = 0; i < dims.size(); ++i) {
    const int32_t axis = mapper[i];
    // The range test must precede the shift, which is undefined for a negative count.
    if (axis < 0 || axis > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", axis);
    // Each entry on a chosen axis gets the whole axis value. If H is folded from {2, 3}, a value
    // of 12 writes {12, 12}, making H 144.
    if ((axes & (1u << axis)) != 0) dims[i] = values.dim(static_cast<uint32_t>(axis));
  }
  return dims;
}

void EditInputShapeChecked(Tensor& output, const Tensor& input, const T4<uint32_t>& expected, uint32_t axes,
                           std::string_view message) {
  std::vector<uint32_t> dims = EditDimVector(input, expected, axes);
  SetMapperAndDimVector(output, input.attributes->real_dim_mapper, std::move(dims));
  // Compares all four axes, so this catches both a folded axis that was written twice and a
  // difference on an axis left out of the set.
  if (!(output.GetRealDim() == expected)) ReportErrorAndExit(message);
}

// An absent axis counts as 0, so callers testing for 1 refuse both a missing and a split axis.
uint32_t CountMapperEntries(const std::vector<int32_t>& mapper, int32_t axis) {
  uint32_t count = 0;
  for (int32_t entry : mapper) count += entry == axis ? 1u : 0u;
  return count;
}

void RequireNonZeroDivisor(const T4<uint32_t>& divisor) { (void)(T4<uint32_t>(1, 1, 1, 1) / divisor); }

void RequireNonZeroStride(uint32_t stride) {
  if (stride == 0) QXDK_INTERNAL_ERROR("Invalid stride, the stride can't be 0.");
}

void FailWindowLargerThanInput(std::string_view name, int64_t kernel_h, int64_t kernel_w, int64_t padded_h,
                               int64_t padded_w) {
  ReportErrorAndExit(name, " kernel ", kernel_h, "x", kernel_w, " is larger than its padded input ", padded_h, "x",
                     padded_w);
}

}  // namespace qxdk
