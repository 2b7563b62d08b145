// Shape helpers of the layer builders.
#include "python/shape_utils.h"

#include <algorithm>

#include "python/module_report.h"

namespace qxir_helper {

Shape2D ToShape2D(const std::vector<std::int32_t>& values) {
  QXPY_CHECK(values.size() == 2, "invalid vector length ", values.size(), " to Shape2D");
  return {values[0], values[1]};
}

std::vector<std::uint32_t> InferPoolingOutputShape(const std::vector<std::uint32_t>& shape, Shape2D kernel,
                                                   Shape2D stride, Shape2D padding, bool ceil) {
  QXPY_CHECK(shape.size() == 4, "Only support 4-dimensional input shape!");
  QXPY_CHECK(stride.first >= 1 && stride.second >= 1, "invalid stride setting");
  auto out = [ceil](std::int64_t size, std::int64_t pad, std::int64_t window, std::int64_t step) {
    const std::int64_t span = size + 2 * pad - window;
    QXPY_CHECK(span >= 0, "pooling kernel larger than the padded input");
    return static_cast<std::uint32_t>((ceil ? span + step - 1 : span) / step + 1);
  };
  return {shape[0], out(shape[1], padding.first, kernel.first, stride.first),
          out(shape[2], padding.second, kernel.second, stride.second), shape[3]};
}

std::vector<std::uint32_t> BroadcastShapes(const qxir::Tensor& a, const qxir::Tensor& b) {
  const std::size_t rank = std::max(a.shape.size(), b.shape.size());
  std::vector<std::uint32_t> out(rank, 1);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::uint32_t da = i < a.shape.size() ? a.shape[a.shape.size() - 1 - i] : 1;
    const std::uint32_t db = i < b.shape.size() ? b.shape[b.shape.size() - 1 - i] : 1;
    out[rank - 1 - i] = std::max(da, db);
  }
  return out;
}

namespace {
template <class T>
std::string Join(const std::vector<T>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(values[i]);
  }
  return text;
}
}  // namespace

std::string FormatUIntList(const std::vector<std::uint32_t>& values) { return Join(values); }

std::string FormatIntList(const std::vector<std::int32_t>& values) { return Join(values); }

}  // namespace qxir_helper
