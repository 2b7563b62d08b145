// The matrix-multiply and channel-shuffle constructors.
#include "python/matrix_builders.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/report.h"
#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/init_param.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/matrix_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shape = std::vector<std::uint32_t>;

// Dimension `from_end` (1 the last) of a shape of at least that rank.
std::uint32_t FromEnd(const Shape& shape, std::size_t from_end) { return shape.at(shape.size() - from_end); }

// A literal operand's data and its one shift, drawn in this order from the parameter generators.
void FillLiteral(qxir::Tensor& literal, std::uint32_t k) {
  // The drawn values must have the width of the tensor's element type, hence one generator per
  // type. BuildGemm refuses other types before it creates the literal, so the last branch is a
  // second barrier.
  if (literal.element_type == qxir::Tensor::INT8) {
    const auto values = RandomInt8Fill(literal.shape, false, 8.0);
    literal.SetData(values.data(), values.size());
  } else if (literal.element_type == qxir::Tensor::INT16) {
    const auto values = RandomInt16Fill(literal.shape, -32768, 32639, false, 8, 32.0);
    literal.SetData(values.data(), values.size());
  } else {
    qxdk::ReportUnsupportedModel("Matmul only support input is int16 or int8 tensor");
  }
  // The lower shift bound grows with the logarithm of the reduction length, less 6, and stops at
  // 0. For k = 256 it is 8 - 6 = 2, so the bounds passed on are 2 and 8 with 5 in the middle; for
  // k = 10 it is 3 - 6, raised to 0, so they are 0 and 6 with 3 in the middle. k must not be 0;
  // the caller checks that.
  const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(std::log2(double(k)))) - 6, 0);
  literal.shift = RandomInt32List(1, lo, lo + 6, false, false, static_cast<double>(lo + 3), 1.0, 8);
}

// Derives the literal's shape if one is wanted, settles both operands, checks that their inner
// lengths agree, computes the broadcast output shape, and registers the layer. It returns the
// layer itself and not a name, because CreateSGemmLayer copies its fields. `function` is the
// public caller's name, passed to the size check.
std::shared_ptr<qxir::GemmLayer> BuildGemm(const char* function, const std::vector<std::string>& names,
                                           const std::string& layer_name, std::int32_t alpha, std::int32_t beta,
                                           bool is_transa, bool is_transb, bool first_is_literal,
                                           bool second_is_literal, const Shape& output_shape,
                                           const std::string& output_type, const std::string& output) {
  QXPY_CHECK(!names.empty(), "Matrix Multiply layer needs at least 1 inputs, but ", layer_name, ", has ", names.size(),
             " input.");
  // The literal's shape is derived from the other operand, so at least one of the two must be a
  // real tensor.
  QXPY_CHECK(!(first_is_literal && second_is_literal), "MatMul inputs should not be both literal");
  std::vector<TensorPtr> inputs;
  for (std::size_t i = 0; i < names.size(); ++i) inputs.push_back(LookupRequiredInput(names[i], layer_name, i));
  const bool literal = first_is_literal || second_is_literal;
  // Refers to the shape inside the tensor, not to a slot of the list, so it stays valid when the
  // literal is inserted into the list further down.
  const Shape& feature = inputs[0]->shape;
  Shape literal_shape;
  if (literal) {
    // Both shapes are read at their last two positions.
    QXPY_CHECK(output_shape.size() >= 2 && feature.size() >= 2, "Invalid shape");
    QXPY_CHECK(Shape(output_shape.begin(), output_shape.end() - 2) == Shape(feature.begin(), feature.end() - 2),
               "Broadcast is unsupported if the matmul input tensor is literal");
    if (first_is_literal) {
      // Here the feature is the second operand. With a feature {2, 3, 5, 6}, a requested output
      // {2, 3, 4, 6} and no transposition, k = 5 and m = 4, so the literal is {1, 1, 4, 5}; with
      // is_transa it is stored as {1, 1, 5, 4}.
      const std::uint32_t k = FromEnd(feature, is_transb ? 1 : 2);
      const std::uint32_t m = FromEnd(output_shape, 2);
      literal_shape = is_transa ? Shape{1, 1, k, m} : Shape{1, 1, m, k};
    } else {
      // Here the feature is the first operand. With a feature {2, 3, 4, 5}, a requested output {2,
      // 3, 4, 6} and no transposition, k = 5 and n = 6, so the literal is {1, 1, 5, 6}; with
      // is_transb it is stored as {1, 1, 6, 5}.
      const std::uint32_t k = FromEnd(feature, is_transa ? 2 : 1);
      const std::uint32_t n = FromEnd(output_shape, 1);
      literal_shape = is_transb ? Shape{1, 1, n, k} : Shape{1, 1, k, n};
    }
  } else {
    literal_shape = inputs.at(1)->shape;  // two operands are needed: an index error with one
  }
  // A literal operand takes the feature operand's element type, and only int8 and int16 values
  // can be drawn: refused here, before the literal and the output are made.
  if (literal && inputs[0]->element_type != qxir::Tensor::INT8 && inputs[0]->element_type != qxir::Tensor::INT16) {
    qxdk::ReportUnsupportedModel("Matmul only support input is int16 or int8 tensor");
  }
  // Comes before the tensor is created, and also runs without a literal flag, because the tensor
  // is made then too.
  CheckFilledTensorSize(function, "literal operand", {literal_shape.begin(), literal_shape.end()});
  const Shape& a = first_is_literal ? literal_shape : feature;
  // inputs[1] is the second operand only when there is no literal, since nothing has been inserted
  // yet at this point.
  const Shape& b = first_is_literal ? feature : second_is_literal ? literal_shape : inputs[1]->shape;
  // Made in every case; an operand only with a literal flag.
  const TensorPtr literal_tensor =
      GetOrCreateLiteralTensor(layer_name + "_literal", literal_shape, inputs[0]->element_type, true, {});
  // At most one of these two insertions happens. The first puts the literal ahead of the feature,
  // the second right behind it, so the list ends up in operand order. The feature's element type
  // had to be read before this, while it was still at position 0.
  if (first_is_literal) inputs.insert(inputs.begin(), literal_tensor);
  if (second_is_literal) inputs.insert(inputs.begin() + 1, literal_tensor);

  // A transposed operand swaps the roles of its last two dimensions: A of {2, 3, 4, 5} gives m = 4
  // and k = 5, and with is_transa m = 5 and k = 4. A shape with fewer than two dimensions is an
  // index error here, so the rank below is at least 2.
  const std::uint32_t m = is_transa ? FromEnd(a, 1) : FromEnd(a, 2);
  const std::uint32_t n = is_transb ? FromEnd(b, 2) : FromEnd(b, 1);
  const std::uint32_t k = is_transa ? FromEnd(a, 2) : FromEnd(a, 1);
  const std::uint32_t kb = is_transb ? FromEnd(b, 1) : FromEnd(b, 2);
  QXPY_CHECK(k == kb, "Invalid shape");
  const std::size_t rank = std::max(a.size(), b.size());
  Shape shape(rank);
  shape[rank - 1] = n;
  shape[rank - 2] = m;
  // i counts from the end, past the two matrix dimensions, which lines up shapes of different rank
  // at their right edge. A of {8, 1, 4, 5} and B of {3, 5, 6}: i = 2 compares 1 with 3 and gives
  // 3, i = 3 finds only A's 8, so the output is {8, 3, 4, 6}. A dimension found in one operand
  // alone is raised to at least 1.
  for (std::size_t i = 2; i < rank; ++i) {
    const bool has_a = i < a.size(), has_b = i < b.size();
    const std::uint32_t da = has_a ? a[a.size() - 1 - i] : 0, db = has_b ? b[b.size() - 1 - i] : 0;
    shape[rank - 1 - i] = has_a && has_b ? std::max(da, db) : std::max<std::uint32_t>(has_a ? da : db, 1);
  }
  const TensorPtr out = GetOrCreateTensor(output, shape, ElementTypeFromName(output_type));
  auto layer = std::make_shared<qxir::GemmLayer>(layer_name, inputs, std::vector<TensorPtr>{out});
  layer->alpha_ = alpha;
  layer->beta_ = beta;
  layer->is_transa_ = is_transa;
  layer->is_transb_ = is_transb;
  if (literal) {
    // The logarithm of a reduction length of 0 has no value to shift by.
    QXPY_CHECK(k != 0, "Invalid shape");
    // Filled only after the shape checks, so a product refused by them draws nothing from the
    // generators.
    FillLiteral(*literal_tensor, k);
  }
  RegisterLayerInContext(layer);
  return layer;
}

}  // namespace

std::string CreateGemmLayer(const std::vector<std::string>& inputs, const std::string& layer_name, std::int32_t alpha,
                            std::int32_t beta, bool is_transa, bool is_transb, bool first_is_literal,
                            bool second_is_literal, const std::vector<std::uint32_t>& output_shape,
                            const std::string& output_type, const std::string& output) {
  // Checks the type name under this function's own name; BuildGemm converts it again without that
  // context.
  ElementTypeArgument(__func__, "output_type", output_type);
  return BuildGemm(__func__, inputs, layer_name, alpha, beta, is_transa, is_transb, first_is_literal, second_is_literal,
                   output_shape, output_type, output)
      ->output_tensors[0]
      ->name;
}

std::string CreateSGemmLayer(const std::vector<std::string>& inputs, const std::string& layer_name, std::int32_t alpha,
                             std::int32_t beta, bool is_transa, bool is_transb, bool first_is_literal,
                             bool second_is_literal, const std::vector<std::uint32_t>& output_shape,
                             const std::string& output_type, const std::vector<std::int32_t>& output_scale,
                             const std::vector<std::int32_t>& accu_right_shift,
                             const std::vector<std::int32_t>& output_right_shift, bool enable_rounding,
                             const std::string& output) {
  ElementTypeArgument(__func__, "output_type", output_type);
  // Checked before BuildGemm, which registers a layer, so a call outside the scope leaves no plain
  // Gemm layer behind.
  QXPY_CHECK(SQuantiScope(), "must in squanti scope to create sgemm with squanti params");
  const auto gemm = BuildGemm(__func__, inputs, layer_name, alpha, beta, is_transa, is_transb, first_is_literal,
                              second_is_literal, output_shape, output_type, output);
  // The twin takes over the name and the same tensor objects, so a literal operand keeps its drawn
  // data and shift, and the output name stays the one BuildGemm settled on.
  auto sgemm = std::make_shared<qxir::SGemmLayer>(gemm->name, gemm->input_tensors, gemm->output_tensors);
  sgemm->is_transa_ = gemm->is_transa_;
  sgemm->is_transb_ = gemm->is_transb_;
  sgemm->alpha_ = gemm->alpha_;
  sgemm->beta_ = gemm->beta_;
  sgemm->output_scale_ = output_scale;
  sgemm->accu_right_shift_ = NarrowShifts(accu_right_shift);
  sgemm->output_right_shift_ = NarrowShifts(output_right_shift);
  sgemm->enable_rounding_ = enable_rounding;
  // BuildGemm has already registered the plain layer. It is taken out before the twin goes in;
  // otherwise the context would hold two layers of one name that produce the same output.
  UnregisterLayerFromContext(gemm);
  RegisterLayerInContext(sgemm);
  return sgemm->output_tensors[0]->name;
}

// Shuffling only reorders channels, so the output takes both shape and element type from the
// input, and there is no type argument. The index list is stored in the layer as given.
std::string CreateChannelShuffle(const std::string& input, const std::string& layer_name,
                                 const std::vector<std::int32_t>& shuffle_index, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, in->element_type);
  auto layer =
      std::make_shared<qxir::ShuffleLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->shuffle_index = shuffle_index;
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
