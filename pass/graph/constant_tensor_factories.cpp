// The weight and bias tensors of convolutions that passes synthesise.
#include "pass/graph/constant_tensor_factories.h"

#include <algorithm>

#include "common/numeric.h"
#include "common/report.h"

namespace qxdk::pass {
namespace {

// Makes the constant operands of synthesised convolutions. Weights and biases share one path: the
// base-name functions compose a name, the named ones compare the element count with the dims, and
// MakeConstant fills in mapper, dims, shift and data. The channel shift literal bypasses that path
// because its data has a single axis. PadChannelGroups works on plain vectors and touches no
// tensor.
template <typename T>
std::shared_ptr<Tensor> MakeConstant(std::shared_ptr<Tensor> tensor, const T4<uint32_t>& dims,
                                     const std::vector<T>& data, int32_t shift) {
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDim(dims);
  // Only the low 8 bits survive, so callers keep the shift within -128..127; 200 would be stored
  // as -56.
  tensor->SetShift(static_cast<int8_t>(shift));
  tensor->SetData<T>(data);
  return tensor;
}

}  // namespace

std::shared_ptr<Tensor> MakeChannelShiftLiteral(const std::string& name, uint32_t channels, int8_t value) {
  std::shared_ptr<Tensor> t = Tensor::CreateLiteral(name, ELEMENT_TYPE_INT8);
  // The one stored dimension maps to axis 3, which is C, so 16 channels read as 1x1x1x16.
  t->SetDimVectorMapper({3});
  t->SetRealDimVector({channels});
  t->SetShift(0);
  t->attributes->is_sram_needed = false;
  t->SetData(std::vector<int8_t>(channels, value));
  return t;
}

std::shared_ptr<Tensor> MakeNamedWeightTensor(const std::string& name, const T4<uint32_t>& dims,
                                              const std::vector<int8_t>& data, int32_t shift) {
  // Dims of 1x3x3x8 need exactly 72 values; the check comes before the tensor is created.
  if (dims.reduceMultiply() != data.size()) QXDK_INTERNAL_ERROR("Weight data size does not agree with the dim");
  return MakeConstant(Tensor::CreateWeight<ELEMENT_TYPE_INT8>(name), dims, data, shift);
}

std::shared_ptr<Tensor> MakeNamedBiasTensor(const std::string& name, const T4<uint32_t>& dims,
                                            const std::vector<int32_t>& data, int32_t shift) {
  if (dims.reduceMultiply() != data.size()) QXDK_INTERNAL_ERROR("Bias data size does not agree with the dim");
  return MakeConstant(Tensor::CreateBias<ELEMENT_TYPE_INT32>(name), dims, data, shift);
}

std::shared_ptr<Tensor> MakeWeightTensor(const std::string& base, const T4<uint32_t>& dims,
                                         const std::vector<int8_t>& data, int32_t shift) {
  // Nothing separates base from dims: "pad" with 1x1x1x8 gives "Weight_for_pad1x1x1x8". Equal base
  // and dims give equal names.
  return MakeNamedWeightTensor("Weight_for_" + base + dims.ToShapeString(), dims, data, shift);
}

std::shared_ptr<Tensor> MakeBiasTensor(const std::string& base, const T4<uint32_t>& dims,
                                       const std::vector<int32_t>& data, int32_t shift) {
  return MakeNamedBiasTensor("Bias_for_" + base + dims.ToShapeString(), dims, data, shift);
}

std::vector<int8_t> PadChannelGroups(const std::vector<int8_t>& data, const T4<uint32_t>& dims, uint32_t group_width,
                                     uint32_t padded_width, int8_t fill) {
  // Equal widths are allowed and reproduce the data; a narrower target would make neighbouring
  // groups overlap.
  if (padded_width < group_width) QXDK_INTERNAL_ERROR();
  const uint32_t groups = DivExactly(dims.c, group_width);
  const uint32_t positions = T4<uint32_t>(dims.n, dims.h, dims.w, 1).reduceMultiply();
  const uint32_t padded_c = T4<uint32_t>(1, 1, padded_width, groups).reduceMultiply();
  if (data.size() != static_cast<size_t>(positions) * dims.c) QXDK_INTERNAL_ERROR();
  // Filled up front, so the loop copies real channels only and the padding is what it leaves
  // untouched.
  std::vector<int8_t> result(static_cast<size_t>(positions) * padded_c, fill);
  for (size_t p = 0; p < positions; ++p) {
    for (uint32_t i = 0; i < groups; ++i) {
      // With c = 4, group_width 2 and padded_width 3, padded_c is 6: position 1, group 1 is read
      // from 1*4 + 1*2 = 6 and written at 1*6 + 1*3 = 9, leaving index 11 as fill.
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(p * dims.c + i * group_width);
      std::copy(from, from + group_width,
                result.begin() + static_cast<std::ptrdiff_t>(p * padded_c + i * padded_width));
    }
  }
  return result;
}

}  // namespace qxdk::pass
