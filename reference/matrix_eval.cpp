// The evaluators of the matrix multiplications: output = A x B over the last two dimensions, the
// leading dimensions broadcast (a dimension of 1 or a missing one repeats), accumulated in 32 bits.
// The plain kind is quantised by its tensors' shifts and rounds half up; the scaled kind by its own
// vectors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxir/matrix_layers.h"
#include "reference/evaluator.h"
#include "reference/requantise.h"
#include "reference/values.h"

namespace qxdk::reference {

namespace {

using Shape = std::vector<std::uint32_t>;

std::string ShapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

struct Product {
  const qxir::Tensor* a = nullptr;
  const qxir::Tensor* b = nullptr;
  std::size_t m = 0, n = 0, k = 0;
  bool transpose_a = false, transpose_b = false;
};

// Checks the inputs, the factors and the output's shape of a matrix multiplication.
Product CheckProduct(LayerValues& values, std::int32_t alpha, std::int32_t beta, bool transpose_a, bool transpose_b) {
  if (values.InputCount() != 2 && values.InputCount() != 3) {
    values.Fail("has " + std::to_string(values.InputCount()) + " inputs, needs 2 or 3");
  }
  if (values.OutputCount() != 1) values.Fail("has " + std::to_string(values.OutputCount()) + " outputs, needs 1");
  // alpha x A x B + beta x C: only the plain product is evaluated, so the third matrix never counts.
  if (alpha != 1 || beta != 0) {
    values.Fail("alpha " + std::to_string(alpha) + " and beta " + std::to_string(beta) +
                " are not evaluated (alpha 1 and beta 0 are)");
  }
  Product p;
  p.a = &values.Input(0);
  p.b = &values.Input(1);
  p.transpose_a = transpose_a;
  p.transpose_b = transpose_b;
  const qxir::Tensor& out = values.Output(0);
  RequireIntegerValues(values, *p.a, "input");
  RequireIntegerValues(values, *p.b, "input");
  RequireIntegerValues(values, out, "output");
  const Shape& a = p.a->shape;
  const Shape& b = p.b->shape;
  if (a.size() < 2 || b.size() < 2) {
    values.Fail("inputs of shapes " + ShapeText(a) + " and " + ShapeText(b) + " are no matrices");
  }
  p.m = transpose_a ? a[a.size() - 1] : a[a.size() - 2];
  p.k = transpose_a ? a[a.size() - 2] : a[a.size() - 1];
  p.n = transpose_b ? b[b.size() - 2] : b[b.size() - 1];
  const std::size_t kb = transpose_b ? b[b.size() - 1] : b[b.size() - 2];
  if (kb != p.k) values.Fail("inputs of shapes " + ShapeText(a) + " and " + ShapeText(b) + " do not chain");
  const std::size_t rank = std::max(a.size(), b.size());
  Shape want(rank);
  want[rank - 2] = static_cast<std::uint32_t>(p.m);
  want[rank - 1] = static_cast<std::uint32_t>(p.n);
  for (std::size_t i = 2; i < rank; ++i) {
    const std::uint32_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint32_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (da != db && da != 1 && db != 1) {
      values.Fail("inputs of shapes " + ShapeText(a) + " and " + ShapeText(b) + " do not broadcast");
    }
    want[rank - 1 - i] = std::max(da, db);
  }
  if (out.shape != want) {
    values.Fail("output " + out.name + " has shape " + ShapeText(out.shape) + ", the product " + ShapeText(want));
  }
  return p;
}

// The row-major offset of the matrix of output batch `batch` in an operand of shape `shape`, the
// output's leading dimensions being `lead`.
std::size_t MatrixBase(const Shape& shape, const Shape& lead, std::size_t batch) {
  const std::size_t matrix = std::size_t{shape[shape.size() - 1]} * shape[shape.size() - 2];
  const std::size_t own = shape.size() - 2;
  std::size_t base = 0;
  std::size_t stride = 1;
  for (std::size_t d = lead.size(); d-- > 0;) {
    const std::size_t coord = batch % lead[d];
    batch /= lead[d];
    const std::size_t from_end = lead.size() - 1 - d;
    if (from_end >= own) continue;
    const std::uint32_t extent = shape[own - 1 - from_end];
    base += (extent == 1 ? 0 : coord) * stride;
    stride *= extent;
  }
  return base * matrix;
}

void Multiply(LayerValues& values, const Product& p, const PostProcess& post) {
  qxir::Tensor& out = values.Output(0);
  const Shape lead(out.shape.begin(), out.shape.end() - 2);
  std::size_t batches = 1;
  for (std::uint32_t d : lead) batches *= d;
  std::size_t at = 0;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t a0 = MatrixBase(p.a->shape, lead, batch);
    const std::size_t b0 = MatrixBase(p.b->shape, lead, batch);
    for (std::size_t i = 0; i < p.m; ++i) {
      for (std::size_t j = 0; j < p.n; ++j, ++at) {
        // Wrapping as the 32-bit accumulator does.
        std::uint64_t acc = 0;
        for (std::size_t q = 0; q < p.k; ++q) {
          const std::size_t ia = p.transpose_a ? q * p.m + i : i * p.k + q;
          const std::size_t ib = p.transpose_b ? j * p.k + q : q * p.n + j;
          acc += static_cast<std::uint64_t>(GetInt(*p.a, a0 + ia)) * static_cast<std::uint64_t>(GetInt(*p.b, b0 + ib));
        }
        SetInt(out, at, post.Apply(j, Wrap32(static_cast<std::int64_t>(acc)), 0));
      }
    }
  }
}

}  // namespace

void EvaluateGemm(const qxir::Layer& layer, LayerValues& values) {
  const auto& gemm = static_cast<const qxir::GemmLayer&>(layer);
  const Product p = CheckProduct(values, gemm.alpha_, gemm.beta_, gemm.is_transa_, gemm.is_transb_);
  // A's first shift and B's shift of each column make the product's shift; the output shift of the
  // column takes it back, rounding half up.
  ConvOperands ops;
  ops.feature = p.a;
  ops.weight = p.b;
  ops.output = &values.Output(0);
  ops.channels = p.n;
  Multiply(values, p, ShiftPostProcess(values, ops, Rounding::kHalfUp));
}

void EvaluateSGemm(const qxir::Layer& layer, LayerValues& values) {
  const auto& gemm = static_cast<const qxir::SGemmLayer&>(layer);
  const Product p = CheckProduct(values, gemm.alpha_, gemm.beta_, gemm.is_transa_, gemm.is_transb_);
  ConvOperands ops;
  ops.feature = p.a;
  ops.weight = p.b;
  ops.output = &values.Output(0);
  ops.channels = p.n;
  // Empty vectors stand for scale 1 and shifts 0.
  const bool narrow = ElementBytes(ops.output->element_type) <= 2;
  const std::vector<std::int32_t> scale =
      gemm.output_scale_.empty() && narrow ? std::vector<std::int32_t>{1} : gemm.output_scale_;
  const std::vector<std::int8_t> accu =
      gemm.accu_right_shift_.empty() && narrow ? std::vector<std::int8_t>{0} : gemm.accu_right_shift_;
  const std::vector<std::int8_t> out_shift =
      gemm.output_right_shift_.empty() ? std::vector<std::int8_t>{0} : gemm.output_right_shift_;
  ScaleVectors vectors;
  vectors.output_scale = &scale;
  vectors.accu_right_shift = &accu;
  vectors.output_right_shift = &out_shift;
  vectors.suffix = "_";
  Multiply(values, p,
           ScaledPostProcess(values, ops, vectors, gemm.enable_rounding_ ? Rounding::kHalfUp : Rounding::kFloor));
}

}  // namespace qxdk::reference
