// The elementwise constructors.
#include "python/elementwise_builders.h"

#include <algorithm>
#include <memory>

#include "python/argument_checks.h"
#include "python/builder_support.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"
#include "python/tensor_data.h"
#include "qxir/elementwise_layers.h"
#include "qxir/shape_layers.h"

namespace qxir_helper {

namespace {

using TensorPtr = std::shared_ptr<qxir::Tensor>;
using LayerPtr = std::shared_ptr<qxir::Layer>;

// Builds a layer of class Kind around its inputs and its single output, and leaves registration to
// the caller. The constructors below go the same way: look up the inputs, get or create the output
// tensor, make the layer, register it, and return the output's name. Keeping the concrete Kind in
// the return type lets a caller set class-specific fields without a cast.
template <class Kind>
std::shared_ptr<Kind> MakeLayer(const std::string& layer_name, std::vector<TensorPtr> inputs, const TensorPtr& output) {
  // `inputs` was taken by value, so it can be moved on. The output is wrapped in a list of one,
  // which is why OutputName can read element 0.
  return std::make_shared<Kind>(layer_name, std::move(inputs), std::vector<TensorPtr>{output});
}

// Sets the flag and the round mode derived from it in one place, so the two cannot disagree. The
// same pointer comes back with its concrete type, so the call can wrap MakeLayer directly and the
// caller can go on to set further fields.
template <class Kind>
std::shared_ptr<Kind> WithRounding(std::shared_ptr<Kind> layer, bool enable_rounding) {
  layer->enable_rounding = enable_rounding;
  layer->round_mode = RoundModeOf(enable_rounding);
  return layer;
}

// Two required operands, the broadcast output, and the plain class or, in squanti scope, the
// scale-quantised one with empty lists. Returns the registered layer, so that a caller can set
// its lists whatever name registration gave it.
template <class Plain, class Scaled>
LayerPtr TwoOperandBody(const std::string& input1, const std::string& input2, const std::string& layer_name,
                        bool enable_rounding, const std::string& output_type, const std::string& output) {
  // The last argument is the operand's position, 0 or 1. Both results are dereferenced for the
  // shapes, so both operands must exist before the output can be made.
  const TensorPtr a = LookupRequiredInput(input1, layer_name, 0);
  const TensorPtr b = LookupRequiredInput(input2, layer_name, 1);
  // ElementTypeFromName suffices because the public callers have already passed `output_type`
  // through ElementTypeArgument under their own function name.
  const TensorPtr out = GetOrCreateTensor(output, BroadcastShapes(*a, *b), ElementTypeFromName(output_type));
  LayerPtr layer;
  // The scope alone selects the class; the caller cannot tell from the returned LayerPtr which one
  // was built. Callers that cast the result to the scaled class must therefore check the scope
  // first.
  if (SQuantiScope()) {
    layer = WithRounding(MakeLayer<Scaled>(layer_name, {a, b}, out), enable_rounding);
  } else {
    layer = WithRounding(MakeLayer<Plain>(layer_name, {a, b}, out), enable_rounding);
  }
  // Registration happens before the caller gets the layer, so lists that a caller adds afterwards
  // are not yet filled in at this point.
  RegisterLayerInContext(layer);
  return layer;
}

// Equal ranks; dimension by dimension the larger extent.
std::vector<std::uint32_t> SameRankShape(const qxir::Tensor& a, const qxir::Tensor& b) {
  // The loop indexes both shapes with one counter, so without this check a shorter `b` would be
  // read past its end.
  QXPY_CHECK(a.shape.size() == b.shape.size(), "the sizes of input tensors should be same.");
  std::vector<std::uint32_t> shape(a.shape.size());
  // For example, {1, 8, 1, 4} and {1, 8, 6, 4} give {1, 8, 6, 4}: only the third dimension
  // differs, and the larger extent, 6, is kept.
  for (std::size_t i = 0; i < shape.size(); ++i) shape[i] = std::max(a.shape[i], b.shape[i]);
  return shape;
}

// Serves the callers of TwoOperandBody, which hold the layer but not the output tensor. It needs a
// non-empty output list, which MakeLayer provides.
std::string OutputName(const LayerPtr& layer) { return layer->output_tensors[0]->name; }

// The attribute-free kinds share one body; a row gives the class, the fewest inputs and whether
// the output is int8 (the comparisons) or of input 0's element type.
using AttributeFreeMaker = LayerPtr (*)(const std::string&, std::vector<TensorPtr>, const TensorPtr&);

// One row of the table below. `fewest_inputs` is a lower bound, not an exact count, so longer
// lists are accepted. With `int8_output` false, the output takes its type from input 0.
struct AttributeFreeKind {
  AttributeFreeMaker make;
  std::size_t fewest_inputs;
  bool int8_output;
};

// MakeLayer<Kind> returns a different pointer type for each class, so its instances cannot share
// one function-pointer type. This wrapper converts the result to LayerPtr, which gives the rows a
// common `make` signature.
template <class Kind>
LayerPtr MakeAttributeFree(const std::string& layer_name, std::vector<TensorPtr> inputs, const TensorPtr& output) {
  return MakeLayer<Kind>(layer_name, std::move(inputs), output);
}

// The two shift kinds are the only rows that accept a single input.
constexpr AttributeFreeKind kArithShift{&MakeAttributeFree<qxir::ElementwiseArithShift>, 1, false};
constexpr AttributeFreeKind kLogicalShift{&MakeAttributeFree<qxir::ElementwiseLogicalShift>, 1, false};
// From here to kEqual the rows are comparisons: they need two operands, and the output is int8
// whatever the operands' element type.
constexpr AttributeFreeKind kLess{&MakeAttributeFree<qxir::ElementwiseLess>, 2, true};
constexpr AttributeFreeKind kGreaterOrEqual{&MakeAttributeFree<qxir::ElementwiseGreaterOrEqual>, 2, true};
constexpr AttributeFreeKind kLessOrEqual{&MakeAttributeFree<qxir::ElementwiseLessOrEqual>, 2, true};
constexpr AttributeFreeKind kGreater{&MakeAttributeFree<qxir::ElementwiseGreater>, 2, true};
constexpr AttributeFreeKind kNotEqual{&MakeAttributeFree<qxir::ElementwiseNotEqual>, 2, true};
constexpr AttributeFreeKind kEqual{&MakeAttributeFree<qxir::ElementwiseEqual>, 2, true};
// The bitwise and extremum rows need two inputs like the comparisons, but their result keeps input
// 0's element type.
constexpr AttributeFreeKind kBitXor{&MakeAttributeFree<qxir::ElementwiseBitXor>, 2, false};
constexpr AttributeFreeKind kBitOr{&MakeAttributeFree<qxir::ElementwiseBitOr>, 2, false};
constexpr AttributeFreeKind kBitAnd{&MakeAttributeFree<qxir::ElementwiseBitAnd>, 2, false};
constexpr AttributeFreeKind kMax{&MakeAttributeFree<qxir::ElementwiseMax>, 2, false};
constexpr AttributeFreeKind kMin{&MakeAttributeFree<qxir::ElementwiseMin>, 2, false};

// Runs the shared path for one row. Neither the squanti scope nor a rounding flag plays a part
// here, and there is no `output_type` argument because the row and input 0 settle the type.
std::string BuildAttributeFree(const AttributeFreeKind& kind, const std::vector<std::string>& names,
                               const std::string& layer_name, const std::string& output) {
  std::vector<TensorPtr> inputs;
  inputs.reserve(names.size());
  // This lookup may yield a null pointer. It is kept in its slot, so positions in `inputs` match
  // positions in `names`.
  for (const auto& name : names) inputs.push_back(LookupTensorByName(name));
  // Must come before `inputs[0]` is read. Each row asks for at least one input, so an empty list
  // fails here: for kArithShift, 0 >= 1 is false.
  QXPY_CHECK(inputs.size() >= kind.fewest_inputs, "Layer ", layer_name, "need at least ", kind.fewest_inputs,
             " inputs");
  // Input 0 gives the output's shape, so it cannot be absent.
  QXPY_CHECK(inputs[0] != nullptr, layer_name, ": input 0 must not be \"null\"");
  const std::int32_t type = kind.int8_output ? qxir::Tensor::INT8 : inputs[0]->element_type;
  const TensorPtr out = GetOrCreateTensor(output, inputs[0]->shape, type);
  // `inputs` is given away here, so the type and shape had to be read from input 0 beforehand;
  // after the move the vector no longer holds it.
  LayerPtr layer = kind.make(layer_name, std::move(inputs), out);
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace

// The two overloads are told apart by argument count: six here, nine for the five-operand form.
// This one leaves the choice between ElementwiseAdd and SElementwiseAdd to TwoOperandBody.
std::string CreateElementwiseAdd(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output) {
  // The result is dropped on purpose: the call is made here so that `__func__` names this
  // constructor, which it would not do inside the shared body.
  ElementTypeArgument(__func__, "output_type", output_type);
  return OutputName(TwoOperandBody<qxir::ElementwiseAdd, qxir::SElementwiseAdd>(input1, input2, layer_name,
                                                                                enable_rounding, output_type, output));
}

// Bypasses TwoOperandBody, so it neither broadcasts nor looks at the squanti scope.
std::string CreateElementwiseAdd(const std::string& input1, const std::string& input2, const std::string& input3,
                                 const std::string& input4, const std::string& input5, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output) {
  std::vector<TensorPtr> inputs;
  std::size_t index = 0;
  // Iterates over pointers so the five strings are not copied; `index++` passes positions 0 to 4
  // to the lookup.
  for (const std::string* name : {&input1, &input2, &input3, &input4, &input5}) {
    inputs.push_back(LookupRequiredInput(*name, layer_name, index++));
  }
  // Input 0 is the reference, so the comparison starts at 1. Shapes must match exactly: {1, 8}
  // next to {4, 8} is rejected rather than stretched.
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    QXPY_CHECK(inputs[i]->shape == inputs[0]->shape, "the sizes of input tensors should be same.");
  }
  // Reads the shape from input 0, so it has to run before `inputs` is moved into the layer.
  const TensorPtr out =
      GetOrCreateTensor(output, inputs[0]->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = WithRounding(MakeLayer<qxir::ElementwiseAdd>(layer_name, std::move(inputs), out), enable_rounding);
  RegisterLayerInContext(layer);
  return out->name;
}

// Follows the same path as the two-operand addition, with the subtraction classes. No constructor
// here fills the lists of an SElementwiseSub, so they stay as TwoOperandBody left them.
std::string CreateElementwiseSub(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output) {
  ElementTypeArgument(__func__, "output_type", output_type);
  return OutputName(TwoOperandBody<qxir::ElementwiseSub, qxir::SElementwiseSub>(input1, input2, layer_name,
                                                                                enable_rounding, output_type, output));
}

// In squanti scope this yields an SElementwiseMul without its lists; CreateSElementwiseMul is the
// form that also sets them.
std::string CreateElementwiseMul(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output) {
  ElementTypeArgument(__func__, "output_type", output_type);
  return OutputName(TwoOperandBody<qxir::ElementwiseMul, qxir::SElementwiseMul>(input1, input2, layer_name,
                                                                                enable_rounding, output_type, output));
}

// The scope has no effect: this is the plain class inside squanti scope too, and the scaled
// division has its own constructor.
std::string CreateElementwiseDiv(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                 bool enable_rounding, const std::string& output_type, const std::string& output) {
  const TensorPtr a = LookupRequiredInput(input1, layer_name, 0);
  const TensorPtr b = LookupRequiredInput(input2, layer_name, 1);
  // SameRankShape is evaluated as an argument, so a rank mismatch is reported before
  // GetOrCreateTensor is entered.
  const TensorPtr out =
      GetOrCreateTensor(output, SameRankShape(*a, *b), ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = WithRounding(MakeLayer<qxir::ElementwiseDiv>(layer_name, {a, b}, out), enable_rounding);
  RegisterLayerInContext(layer);
  return out->name;
}

// Takes no `output_type`: the output copies both shape and element type from the input.
std::string CreateElementwiseAbs(const std::string& input, const std::string& layer_name, bool saturated_output,
                                 const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  const TensorPtr out = GetOrCreateTensor(output, in->shape, in->element_type);
  auto layer = MakeLayer<qxir::ElementwiseAbs>(layer_name, {in}, out);
  // MakeLayer returned the concrete class, so the flag can be set directly, and it is in place
  // before registration.
  layer->saturated_output = saturated_output;
  RegisterLayerInContext(layer);
  return out->name;
}

// Builds through TwoOperandBody and then fills in the quantisation lists on the returned layer.
// Holding the pointer avoids looking the layer up again by a name that registration may have
// changed.
std::string CreateSElementwiseAdd(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                  bool enable_rounding, const std::string& output_type, const std::string& output,
                                  const std::vector<std::int32_t>& output_scale,
                                  const std::vector<std::int32_t>& accu_right_shift,
                                  const std::vector<std::int32_t>& output_right_shift,
                                  const std::vector<std::int32_t>& input_left_shift,
                                  const std::vector<std::int32_t>& sumin_scale,
                                  const std::vector<std::int32_t>& sumin_left_shift) {
  ElementTypeArgument(__func__, "output_type", output_type);
  // This check is what makes the cast below valid: only in squanti scope does TwoOperandBody build
  // an SElementwiseAdd. Removing it would let the cast be applied to a plain ElementwiseAdd.
  QXPY_CHECK(SQuantiScope(), "must in squanti scope to create selementwiseadd with squanti params");
  const LayerPtr layer = TwoOperandBody<qxir::ElementwiseAdd, qxir::SElementwiseAdd>(
      input1, input2, layer_name, enable_rounding, output_type, output);
  // `static_cast` does no run-time test, so its target must stay the same class as the second
  // template argument above.
  auto& add = static_cast<qxir::SElementwiseAdd&>(*layer);
  add.output_scale = output_scale;
  // Shift lists pass through NarrowShifts before being stored, while scale lists such as
  // `output_scale` are assigned as 32-bit values.
  add.accu_right_shift = NarrowShifts(accu_right_shift);
  add.output_right_shift = NarrowShifts(output_right_shift);
  add.input_left_shift = NarrowShifts(input_left_shift);
  add.sumin_scale = sumin_scale;
  add.sumin_left_shift = NarrowShifts(sumin_left_shift);
  return OutputName(layer);
}

// Shares the class and scope rule of CreateSElementwiseAdd; the two differ in which input list
// they fill.
std::string CreateSElementwiseAddQ7a(
    const std::string& input1, const std::string& input2, const std::string& layer_name, bool enable_rounding,
    const std::string& output_type, const std::string& output, const std::vector<std::int32_t>& output_scale,
    const std::vector<std::int32_t>& accu_right_shift, const std::vector<std::int32_t>& output_right_shift,
    const std::vector<std::int32_t>& input_scale, const std::vector<std::int32_t>& sumin_scale,
    const std::vector<std::int32_t>& sumin_left_shift) {
  ElementTypeArgument(__func__, "output_type", output_type);
  QXPY_CHECK(SQuantiScope(), "must in squanti scope to create selementwiseadd with squanti params");
  const LayerPtr layer = TwoOperandBody<qxir::ElementwiseAdd, qxir::SElementwiseAdd>(
      input1, input2, layer_name, enable_rounding, output_type, output);
  auto& add = static_cast<qxir::SElementwiseAdd&>(*layer);
  add.output_scale = output_scale;
  add.accu_right_shift = NarrowShifts(accu_right_shift);
  add.output_right_shift = NarrowShifts(output_right_shift);
  // A scale, so it is stored without narrowing. `input_left_shift` is not touched on this path.
  add.input_scale = input_scale;
  add.sumin_scale = sumin_scale;
  add.sumin_left_shift = NarrowShifts(sumin_left_shift);
  return OutputName(layer);
}

// Takes three lists rather than six, as the multiplication has no input or sumin parameters here.
std::string CreateSElementwiseMul(const std::string& input1, const std::string& input2, const std::string& layer_name,
                                  bool enable_rounding, const std::string& output_type, const std::string& output,
                                  const std::vector<std::int32_t>& output_scale,
                                  const std::vector<std::int32_t>& accu_right_shift,
                                  const std::vector<std::int32_t>& output_right_shift) {
  ElementTypeArgument(__func__, "output_type", output_type);
  QXPY_CHECK(SQuantiScope(), "must in squanti scope to create selementwisemul with squanti params");
  const LayerPtr layer = TwoOperandBody<qxir::ElementwiseMul, qxir::SElementwiseMul>(
      input1, input2, layer_name, enable_rounding, output_type, output);
  // Valid for the same reason as in the addition: the scope check above forces the SElementwiseMul
  // branch.
  auto& mul = static_cast<qxir::SElementwiseMul&>(*layer);
  mul.output_scale = output_scale;
  mul.accu_right_shift = NarrowShifts(accu_right_shift);
  mul.output_right_shift = NarrowShifts(output_right_shift);
  return OutputName(layer);
}

// Makes SElementwiseDiv directly rather than through TwoOperandBody, so it needs no scope check
// and no cast.
std::string CreateSElementwiseDiv(const std::string& input1, const std::string& input2, const std::string& input3,
                                  const std::string& layer_name, const std::string& output_type,
                                  const std::string& output, bool enable_rounding, bool table_param_is_str,
                                  const std::vector<std::int32_t>& output_scale,
                                  const std::vector<std::int32_t>& accu_right_shift,
                                  const std::vector<std::int32_t>& output_right_shift) {
  const TensorPtr a = LookupRequiredInput(input1, layer_name, 0);
  const TensorPtr b = LookupRequiredInput(input2, layer_name, 1);
  // Unlike the first two, this input is optional and may come back null. It is never dereferenced
  // here, and the output shape depends on `a` and `b` alone.
  const TensorPtr c = LookupTensorByName(input3);
  const TensorPtr out =
      GetOrCreateTensor(output, SameRankShape(*a, *b), ElementTypeArgument(__func__, "output_type", output_type));
  // The input list has three entries in every case; an absent third input is a null entry, so its
  // position stays fixed.
  auto layer = WithRounding(MakeLayer<qxir::SElementwiseDiv>(layer_name, {a, b, c}, out), enable_rounding);
  // The fields are set before registration here, whereas the squanti addition and multiplication
  // fill their lists after it.
  layer->table_param_is_str = table_param_is_str;
  layer->output_scale = output_scale;
  layer->accu_right_shift = NarrowShifts(accu_right_shift);
  layer->output_right_shift = NarrowShifts(output_right_shift);
  RegisterLayerInContext(layer);
  return out->name;
}

// Each expansion defines one public function that forwards to BuildAttributeFree with its row. A
// new kind needs a row above, an expansion here and a declaration in the header.
#define QXPY_ATTRIBUTE_FREE(Function, kind)                                                   \
  std::string Function(const std::vector<std::string>& inputs, const std::string& layer_name, \
                       const std::string& output) {                                           \
    return BuildAttributeFree(kind, inputs, layer_name, output);                              \
  }
// The pairing of function and row is not checked by the compiler, since the rows share one type: a
// wrong row would still build, but make another layer class.
QXPY_ATTRIBUTE_FREE(CreateElementwiseArithShift, kArithShift)
QXPY_ATTRIBUTE_FREE(CreateElementwiseLogicalShift, kLogicalShift)
QXPY_ATTRIBUTE_FREE(CreateElementwiseLess, kLess)
QXPY_ATTRIBUTE_FREE(CreateElementwiseGreaterOrEqual, kGreaterOrEqual)
QXPY_ATTRIBUTE_FREE(CreateElementwiseLessOrEqual, kLessOrEqual)
QXPY_ATTRIBUTE_FREE(CreateElementwiseGreater, kGreater)
QXPY_ATTRIBUTE_FREE(CreateElementwiseNotEqual, kNotEqual)
QXPY_ATTRIBUTE_FREE(CreateElementwiseEqual, kEqual)
QXPY_ATTRIBUTE_FREE(CreateElementwiseBitXor, kBitXor)
QXPY_ATTRIBUTE_FREE(CreateElementwiseBitOr, kBitOr)
QXPY_ATTRIBUTE_FREE(CreateElementwiseBitAnd, kBitAnd)
QXPY_ATTRIBUTE_FREE(CreateElementwiseMax, kMax)
QXPY_ATTRIBUTE_FREE(CreateElementwiseMin, kMin)
#undef QXPY_ATTRIBUTE_FREE

std::string CreateReluLayer(const std::string& input, const std::string& layer_name, const std::string& output_type,
                            const std::string& output) {
  // The comparison is exact, so only the name "null" itself is refused. It runs before the lookup
  // and before any tensor is created.
  QXPY_CHECK(layer_name != "null", "Relu layer being named \\\" null \\\" is not allowed");
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // The shape follows the input, but the element type comes from `output_type` and may differ from
  // the input's.
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::ReluLayer>(layer_name, {in}, out);
  RegisterLayerInContext(layer);
  return out->name;
}

// Accepts one input, or three; the tensor names in `input2` and `input3` decide which.
std::string CreateClampLayer(const std::string& input, const std::string& input2, const std::string& input3,
                             const std::string& layer_name, std::int32_t min, std::int32_t max,
                             const std::string& output_type, const std::string& output) {
  std::vector<TensorPtr> inputs{LookupRequiredInput(input, layer_name, 0)};
  // Both names given adds inputs 1 and 2, and both empty leaves the list at one. A name such as
  // "null" is not empty, so it counts as given and goes through the required lookup.
  if (!input2.empty() && !input3.empty()) {
    inputs.push_back(LookupRequiredInput(input2, layer_name, 1));
    inputs.push_back(LookupRequiredInput(input3, layer_name, 2));
  } else if (!input2.empty() || !input3.empty()) {
    // Reached when exactly one of the two is named, for example `input2` = "low" with `input3`
    // empty.
    QXPY_ERROR("Not Support");
  }
  const TensorPtr out =
      GetOrCreateTensor(output, inputs[0]->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::ClampLayer>(layer_name, std::move(inputs), out);
  // The integer bounds are stored in both forms, even when inputs 1 and 2 are present.
  layer->min_ = min;
  layer->max_ = max;
  RegisterLayerInContext(layer);
  return out->name;
}

std::string CreateConvertBetweenInt8AndUint8Layer(const std::string& input, const std::string& layer_name,
                                                  const std::string& output_type, const std::string& output) {
  const TensorPtr in = LookupRequiredInput(input, layer_name, 0);
  // Checked before the output is requested, so a wrong input type creates no tensor. Only the
  // input is restricted here; the output type is whatever `output_type` names.
  QXPY_CHECK(in->element_type == qxir::Tensor::INT8, "only int8 input is supported");
  const TensorPtr out = GetOrCreateTensor(output, in->shape, ElementTypeArgument(__func__, "output_type", output_type));
  auto layer = MakeLayer<qxir::ConvertBetweenInt8AndUint8Layer>(layer_name, {in}, out);
  RegisterLayerInContext(layer);
  return out->name;
}

}  // namespace qxir_helper
