// The reduction and normalisation constructors.
#include "python/reduce_builders.h"

#include <memory>

#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/tensor_data.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using Shape = std::vector<std::uint32_t>;

// Builds the reduction and normalisation layers: each builder resolves its input by name, obtains
// an output tensor, fills a layer, registers it in the shared context and returns the output's
// name. Reduce-min has no layer of its own here; it is composed of a subtraction, a reduce-max
// and, when values are wanted, a second subtraction. The two mean builders share their checks and
// output shape.
void CheckReducedRank(const std::string& layer_name, const char* separator, std::size_t rank) {
  QXPY_CHECK(rank >= 1 && rank <= 10, layer_name, separator,
             " Input tensor dim size should be in range [1, 10], but got ", rank);
}

// A constant of -1 values named after its element count, quantised like the input of the
// reduction: -1 - x is the complement of x only when the constant, x and the difference share
// one shift. A registered constant of that name is reused only when its shape, element type and
// shift are these; otherwise a new one is registered (under the name's first free suffix), so
// that no subtraction takes a constant of another shape, type or shift.
TensorPtr MinusOnes(const std::string& name, const Shape& shape, qxir::Tensor::element_type_t type,
                    const std::vector<std::int32_t>& shift) {
  auto& tensors = Context().tensors;
  for (std::uint64_t k = 0;; ++k) {
    const std::string candidate = k == 0 ? name : name + "." + std::to_string(k);
    auto found = tensors.find(candidate);
    // The search stops at the first free name, the same one that registration will pick below. If
    // "12 * -1 before" exists with shape [3, 4] and [2, 6] is wanted, k = 1 is free, the new
    // constant is registered as "12 * -1 before.1", and the next request for [2, 6] finds it
    // there.
    if (found == tensors.end()) break;
    const qxir::Tensor& t = *found->second;
    if (t.shape == shape && t.element_type == type && t.shift == shift) return found->second;
  }
  auto tensor = std::make_shared<qxir::Tensor>(name, shape, type);
  AssignIntData(tensor, std::vector<std::int32_t>(ShapeSize(shape), -1));
  tensor->shift = shift;
  RegisterTensorInContext(tensor);
  return tensor;
}

// A tensor of the reduce-min composition takes the input's shift unless it has its own.
void ShiftLike(qxir::Tensor& tensor, const qxir::Tensor& input) {
  if (tensor.shift.empty()) tensor.shift = input.shift;
}

// The order of the inputs matters: the minuend is input 0 and the subtrahend input 1, so the
// constant of -1 values goes first.
void RegisterSubtraction(const std::string& layer_name, const TensorPtr& minuend, const TensorPtr& subtrahend,
                         const TensorPtr& output) {
  auto sub = std::make_shared<qxir::ElementwiseSub>(layer_name, std::vector<TensorPtr>{minuend, subtrahend},
                                                    std::vector<TensorPtr>{output});
  sub->enable_rounding = false;
  sub->round_mode = qxir::round_mode_t::FLOOR;
  RegisterLayerInContext(sub);
}

// The checks of the mean layers; returns the output shape.
Shape MeanShape(const TensorPtr& in, const std::string& layer_name, int dim) {
  const std::size_t rank = in->shape.size();
  // A negative dim is refused here, not counted from the end as in CreateReduceMaxLayer. A tensor
  // of rank 0 has no valid dim and fails here too, so the rank check after it matters for the
  // upper limit of 10.
  QXPY_CHECK(dim >= 0 && static_cast<std::size_t>(dim) < rank, layer_name,
             ". Wrong dim given, the dim value should less than the size of the shape and at least 0");
  CheckReducedRank(layer_name, ".", rank);
  Shape shape = in->shape;
  // The reduced dimension is kept with extent 1: [2, 5, 8] with dim 1 gives [2, 1, 8].
  shape[static_cast<std::size_t>(dim)] = 1;
  return shape;
}

}  // namespace

std::string CreateReduceMaxLayer(const std::string& input, const std::string& layer_name, std::int32_t axis,
                                 bool return_index, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const auto rank = static_cast<std::int64_t>(in->shape.size());
  // Counted in signed 64 bits so that a negative axis can be added to the rank: for rank 4, axis
  // -1 becomes 3, while -5 becomes -1 and raises.
  const std::int64_t a = axis < 0 ? axis + rank : axis;
  QXPY_CHECK(a >= 0 && a < rank, layer_name, " Wrong reduce axis(", a,
             ") given, should at least 1, and smaller than the shape of input.");
  CheckReducedRank(layer_name, "", in->shape.size());
  // CreateReduceMinLayer has no type check of its own and relies on this one through its call
  // here.
  QXPY_CHECK(in->element_type == qxir::Tensor::INT8 || in->element_type == qxir::Tensor::INT16, layer_name,
             " Input element type should be s8 or s16");
  Shape shape = in->shape;
  shape[static_cast<std::size_t>(a)] = 1;
  const TensorPtr out = GetOrCreateTensor(output, shape, in->element_type);
  auto layer =
      std::make_shared<qxir::ReduceMaxLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  // The layer stores the resolved axis, which is known to be non-negative by now, not the
  // argument.
  layer->reduce_axis = static_cast<std::uint32_t>(a);
  layer->return_index = return_index;
  RegisterLayerInContext(layer);
  return out->name;
}

// Uses min(x) = -1 - max(-1 - x). For 3, -5, 7 the complements are -4, 4, -8; their maximum is 4,
// and -1 - 4 gives -5. Subtracting from -1 instead of 0 keeps every value in range: in INT8, -128
// maps to 127, whereas 0 - (-128) would not fit.
std::string CreateReduceMinLayer(const std::string& input, const std::string& layer_name, std::int32_t axis,
                                 bool return_index, const std::string& output) {
  const TensorPtr x = LookupRequiredInput(input, layer_name, 0);
  const std::size_t rank = x->shape.size();
  // Unlike in reduce-max, the axis must be non-negative already; it also indexes the reduced shape
  // below without being adjusted.
  QXPY_CHECK(axis >= 0 && static_cast<std::size_t>(axis) < rank, layer_name, " Wrong reduce axis(", axis,
             ") given, should at least 1, and smaller than the shape of input.");
  CheckReducedRank(layer_name, "", rank);
  const std::uint32_t n = ShapeSize(x->shape);
  const TensorPtr negated = GetOrCreateTensor("neg_input" + output, x->shape, x->element_type);
  ShiftLike(*negated, *x);
  // Named by element count, so an input of [2, 3, 4] asks for "24 * -1 before". Inputs of other
  // shapes with 24 elements ask for the same name, which MinusOnes sorts out.
  const TensorPtr before = MinusOnes(std::to_string(n) + " * -1 before", x->shape, x->element_type, x->shift);
  RegisterSubtraction("trans to negative " + layer_name, before, x, negated);
  // The complement reverses the order and keeps equal values equal, so the largest complement
  // stands where the smallest input value does. The index is therefore final, and no second
  // subtraction follows.
  if (return_index) return CreateReduceMaxLayer(negated->name, "neg_min_to_max." + layer_name, axis, true, output);
  // The maxima are looked up by the name the builder returns, which need not be the one requested.
  const TensorPtr maxima = LookupTensorByName(
      CreateReduceMaxLayer(negated->name, "neg_min_to_max." + layer_name, axis, false, "neg_output." + output));
  ShiftLike(*maxima, *x);
  Shape reduced = x->shape;
  // Matches the shape of the maxima, so both operands and the result of the last subtraction
  // agree. For [2, 3, 4] and axis 1 it is [2, 1, 4], and the constant is "8 * -1 after".
  reduced[static_cast<std::size_t>(axis)] = 1;
  const TensorPtr out = GetOrCreateTensor(output, reduced, x->element_type);
  // An output that already carries a shift keeps it; only an empty one is filled in.
  ShiftLike(*out, *x);
  const TensorPtr after =
      MinusOnes(std::to_string(ShapeSize(reduced)) + " * -1 after", reduced, x->element_type, x->shift);
  RegisterSubtraction("back to positive " + layer_name, after, maxima, out);
  return out->name;
}

std::string CreateLayerNorm(const std::string& input, const std::string& input2, const std::string& layer_name,
                            std::vector<std::int32_t> gamma, std::vector<std::int32_t> beta,
                            std::vector<std::int32_t> gamma_shift, std::vector<std::int32_t> beta_shift,
                            const std::string& output_type, bool enable_rounding, bool table_param_is_str,
                            const std::vector<std::int32_t>& output_scale,
                            const std::vector<std::int32_t>& accu_right_shift,
                            const std::vector<std::int32_t>& output_right_shift, const std::string& output) {
  const TensorPtr x = LookupRequiredInput(input, layer_name, 0);
  // The second input may be "null": the empty pointer then keeps its place in the input list, and
  // registration skips it. An empty string raises.
  const TensorPtr second = LookupTensorByName(input2);
  const TensorPtr out = GetOrCreateTensor(output, x->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = std::make_shared<qxir::LayerNormLayer>(layer_name, std::vector<TensorPtr>{x, second},
                                                      std::vector<TensorPtr>{out});
  // The channel count is read (with a checked access) only when a default is needed.
  auto fill = [&x](std::vector<std::int32_t>& list, std::int32_t value) {
    // A list given by the caller keeps its length. For an input of [1, 8, 8, 32] an empty gamma
    // becomes 32 ones; with fewer than four dimensions, at() throws, but only if some list is
    // empty.
    if (list.empty()) list.assign(x->shape.at(3), value);
  };
  // The defaults are neutral: a scale of 1, an offset of 0 and no shifts.
  fill(gamma, 1);
  fill(beta, 0);
  fill(gamma_shift, 0);
  fill(beta_shift, 0);
  // The lists are parameters by value, so filling and moving them does not touch the caller's
  // vectors.
  layer->gamma_ = std::move(gamma);
  layer->beta_ = std::move(beta);
  layer->gamma_shift_ = std::move(gamma_shift);
  layer->beta_shift_ = std::move(beta_shift);
  layer->output_scale = output_scale;
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->output_right_shift = NarrowShifts(output_right_shift);
  layer->enable_rounding = enable_rounding;
  layer->table_param_is_str = table_param_is_str;
  // Derived from the same flag as enable_rounding, so the two fields are set together and must be
  // changed together.
  layer->round_mode = RoundModeOf(enable_rounding);
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateMeanLayer(const std::string& input, const std::string& layer_name, int dim,
                            const std::string& output_type, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // MeanShape runs as an argument, so a wrong dim raises before the output tensor is looked up or
  // created.
  const TensorPtr out = GetOrCreateTensor(output, MeanShape(in, layer_name, dim),
                                          ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = std::make_shared<qxir::MeanLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  layer->dim = dim;
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateSMeanLayer(const std::string& input, const std::string& layer_name, int dim,
                             const std::string& output_type, const std::string& output,
                             const std::vector<std::int32_t>& accu_right_shift,
                             const std::vector<std::int32_t>& output_scale,
                             const std::vector<std::int32_t>& output_right_shift) {
  // Refused before any tensor is touched. CreateGlobalAvgPoolingLayer instead falls back to its
  // plain kind outside the scope; here the plain mean has its own builder.
  QXPY_CHECK(SQuantiScope(), "must in squanti scope to create smean with squanti params");
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr out = GetOrCreateTensor(output, MeanShape(in, layer_name, dim),
                                          ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = std::make_shared<qxir::SMeanLayer>(layer_name, std::vector<TensorPtr>{in}, std::vector<TensorPtr>{out});
  // Already checked by MeanShape to lie within the input's rank, so it is stored unchanged.
  layer->dim = dim;
  layer->output_scale = output_scale;
  // Both shift lists pass through NarrowShifts before they are stored, while the scales are kept
  // as given.
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->output_right_shift = NarrowShifts(output_right_shift);
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
