// The matrix products' values, worked out by hand in each case's comment: the transposed operands,
// broadcast batches, the shift alignment of the plain kind with its rounding half up, and the
// defaults and the scale stage of the scaled kind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "reference/tests/layer_case.h"

namespace qxdk::reference {
namespace {

using namespace qxdk::reference::testing;
using Shape = std::vector<std::uint32_t>;
using Type = qxir::Tensor::element_type_t;

struct Operand {
  Shape shape;
  Ints values = {};
  std::vector<std::int32_t> shift = {0};
};

// A feature A times a constant B into an output of `out`.
template <class L>
std::shared_ptr<L> Product(const Operand& a, const Operand& b, const Shape& out, bool transpose_a, bool transpose_b,
                           Type out_type = qxir::Tensor::INT8) {
  auto layer = std::make_shared<L>("mm",
                                   std::vector{Feature("a", a.shape, qxir::Tensor::INT8, a.shift),
                                               Constant("b", b.shape, qxir::Tensor::INT8, b.values, b.shift)},
                                   std::vector{Feature("y", out, out_type)});
  layer->alpha_ = 1;
  layer->is_transa_ = transpose_a;
  layer->is_transb_ = transpose_b;
  return layer;
}

struct Case {
  const char* name;
  std::shared_ptr<qxir::Layer> layer;
  Ints a;
  Ints want;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(OutputOf(c.layer, {{c.layer->input_tensors[0], c.a}}), c.want) << c.name;
}

TEST(MatrixEvalTest, GemmMultipliesOverTheLastTwoDimensions) {
  // [[1, 2, 3], [4, 5, 6]] x [[1, 0], [0, 1], [1, 1]] = [[4, 5], [10, 11]], in every orientation.
  const Ints a{1, 2, 3, 4, 5, 6};
  const Ints a_transposed{1, 4, 2, 5, 3, 6};
  const Operand b{{1, 1, 3, 2}, {1, 0, 0, 1, 1, 1}};
  const Operand b_transposed{{1, 1, 2, 3}, {1, 0, 1, 0, 1, 1}};
  auto gemm = [](const Operand& a, const Operand& b, const Shape& out, bool ta, bool tb) {
    return Product<qxir::GemmLayer>(a, b, out, ta, tb);
  };
  ExpectCases({
      {"plain", gemm({{1, 1, 2, 3}}, b, {1, 1, 2, 2}, false, false), a, {4, 5, 10, 11}},
      {"B transposed", gemm({{1, 1, 2, 3}}, b_transposed, {1, 1, 2, 2}, false, true), a, {4, 5, 10, 11}},
      {"A transposed", gemm({{1, 1, 3, 2}}, b, {1, 1, 2, 2}, true, false), a_transposed, {4, 5, 10, 11}},
      // Two batches of one row times one matrix: [1, 2] and [3, 4] by [10, 1]: 12 and 34.
      {"broadcast batch", gemm({{2, 1, 2}}, {{2, 1}, {10, 1}}, {2, 1, 1}, false, false), {1, 2, 3, 4}, {12, 34}},
      // Shifts 1 and 1: 3 + 3 = 6 at shift 2, output shift 0: 1.5 rounds half up to 2.
      {"shift alignment rounds half up",
       gemm({{1, 2}, {}, {1}}, {{2, 1}, {1, 1}, {1}}, {1, 1}, false, false),
       {3, 3},
       {2}},
  });
}

TEST(MatrixEvalTest, SGemmRequantisesWithItsVectorsOrTheirDefaults) {
  auto sgemm = [](Type out_type, const std::vector<std::int32_t>& scale, const std::vector<std::int8_t>& accu,
                  const std::vector<std::int8_t>& out_shift, bool rounding) {
    auto layer = Product<qxir::SGemmLayer>({{1, 4}}, {{4, 1}, {100, 100, 100, 100}}, {1, 1}, false, false, out_type);
    layer->output_scale_ = scale;
    layer->accu_right_shift_ = accu;
    layer->output_right_shift_ = out_shift;
    layer->enable_rounding_ = rounding;
    return layer;
  };
  ExpectCases({
      // Four times 100 x 100 = 40000: with empty vectors an int16 output takes scale 1 after the
      // 16-bit stage (32767), an int32 output no scale stage (40000).
      {"defaults, int16", sgemm(qxir::Tensor::INT16, {}, {}, {}, false), Ints(4, 100), {32767}},
      {"defaults, int32", sgemm(qxir::Tensor::INT32, {}, {}, {}, false), Ints(4, 100), {40000}},
      // 100 + 200 = 300 >> 1 = 150, x 3 = 450; 450 >> 6 = 7.03 gives 7.
      {"vectors", sgemm(qxir::Tensor::INT8, {3}, {1}, {6}, false), {1, 2, 0, 0}, {7}},
      // 450 >> 2 = 112.5 rounds half up to 113.
      {"rounding", sgemm(qxir::Tensor::INT8, {3}, {1}, {2}, true), {1, 2, 0, 0}, {113}},
  });
}

TEST(MatrixEvalTest, UndefinedSettingsEndWithAnErrorNamingTheLayer) {
  auto scaled = Product<qxir::GemmLayer>({{1, 2}}, {{2, 1}, {1, 1}}, {1, 1}, false, false);
  scaled->alpha_ = 2;
  auto mismatch = Product<qxir::GemmLayer>({{1, 2}}, {{3, 1}, {1, 1, 1}}, {1, 1}, false, false);
  EXPECT_EQ(ErrorOf([&] {
              OutputOf(scaled, {{scaled->input_tensors[0], {1, 1}}});
            }),
            "ERROR: layer mm (GEMM): alpha 2 and beta 0 are not evaluated (alpha 1 and beta 0 are)");
  EXPECT_EQ(ErrorOf([&] {
              OutputOf(mismatch, {{mismatch->input_tensors[0], {1, 1}}});
            }),
            "ERROR: layer mm (GEMM): inputs of shapes [1, 2] and [3, 1] do not chain");
}

}  // namespace
}  // namespace qxdk::reference
