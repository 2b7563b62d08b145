// The layer-IR tensors of the compiler's road tests: square int8 feature maps, and constants whose
// elements follow a pattern the test picks, so that weights and biases are neither zero nor all
// alike and a misplaced one shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/tensor.h"

namespace qxdk::testing {

/// An int8 feature map of 1 x side x side x c at shift 4.
inline std::shared_ptr<qxir::Tensor> SquareFeature(const std::string& name, uint32_t side, uint32_t c) {
  auto t = std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, side, side, c}, qxir::Tensor::INT8);
  t->shift = {4};
  return t;
}

/// A constant of `shape` and `type` (int32, or one byte an element) at `shift` whose element i is
/// value(i), an int8.
template <typename Value>
std::shared_ptr<qxir::Tensor> PatternedConstant(const std::string& name, const std::vector<uint32_t>& shape,
                                                qxir::Tensor::element_type_t type, int shift, Value value) {
  auto t = std::make_shared<qxir::Tensor>(name, shape, type);
  t->shift = {shift};
  size_t count = 1;
  for (const uint32_t d : shape) count *= d;
  if (type == qxir::Tensor::INT32) {
    std::vector<int32_t> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = value(i);
    t->SetData(values.data(), values.size());
  } else {
    t->data.resize(count);
    for (size_t i = 0; i < count; ++i) t->data[i] = static_cast<uint8_t>(value(i));
  }
  return t;
}

}  // namespace qxdk::testing
