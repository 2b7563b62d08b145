// The weight and bias tensors of convolutions that passes synthesise.
#include "pass/constant_tensor_factories.h"

#include "common/report.h"

namespace qxdk::pass {
namespace {

// Builds the constant int8 weights and int32 biases of synthesised convolutions: each maker
// compares the number of values with the dims, creates a tensor named after them, and passes it to
// one shared template that fills in mapper, dims, shift and data and returns the same tensor.
template <typename T>
std::shared_ptr<Tensor> MakeConstant(std::shared_ptr<Tensor> tensor, const T4<uint32_t>& dims,
                                     const std::vector<T>& data, int32_t shift) {
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDim(dims);
  tensor->SetShift(static_cast<int8_t>(shift));
  tensor->SetData<T>(data);
  return tensor;
}

}  // namespace

std::shared_ptr<Tensor> MakeWeightTensor(const std::string& base, const T4<uint32_t>& dims,
                                         const std::vector<int8_t>& data, int32_t shift) {
  // Checked before the tensor exists, so a mismatch leaves nothing half filled; dims of 8x3x3x4,
  // for example, need exactly 288 values.
  if (dims.reduceMultiply() != data.size()) QXDK_INTERNAL_ERROR("Weight data size does not agree with the dim");
  return MakeConstant(Tensor::CreateWeight<ELEMENT_TYPE_INT8>("Weight_for_" + base + dims.ToShapeString()), dims, data,
                      shift);
}

std::shared_ptr<Tensor> MakeBiasTensor(const std::string& base, const T4<uint32_t>& dims,
                                       const std::vector<int32_t>& data, int32_t shift) {
  if (dims.reduceMultiply() != data.size()) QXDK_INTERNAL_ERROR("Bias data size does not agree with the dim");
  return MakeConstant(Tensor::CreateBias<ELEMENT_TYPE_INT32>("Bias_for_" + base + dims.ToShapeString()), dims, data,
                      shift);
}

}  // namespace qxdk::pass
