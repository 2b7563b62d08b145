// The element-wise kinds without scale quantisation: one ElementwiseInst each, with the operation
// code of the kind and, for some kinds, the rounding or the saturation of the layer.
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/layer_converters.h"
#include "compiler/convert/tensor_list_conversion.h"

namespace qxdk {
namespace {

// Counts checked (inputs first), every tensor converted as a feature, the instruction built.
std::shared_ptr<ElementwiseInst> BuildElementwise(ConvertQXIR& converter, const qxir::Layer& layer, size_t inputs,
                                                  int32_t mode) {
  const auto ins = layer.GetInputTensors();
  const auto outs = layer.GetOutputTensors();
  const std::string name = layer.name;
  // The mode is passed along with both counts, so the report can depend on the operation as well
  // as on the numbers.
  if (ins.size() != inputs) PrintInputCountError(name, ins.size(), inputs, mode);
  CheckTensorCount(name, outs.size(), 1, " outputs, should be 1");
  // Tensors are converted after both counts have been accepted, so outputs.front() below exists.
  // The single FEATURE role stands for the whole list, whether it has one, two or five tensors.
  auto in_tensors = ConvertTensorList(converter, ins, {FEATURE}, name);
  auto out_tensors = ConvertTensorList(converter, outs, {FEATURE}, name);
  return MakeElementwiseInst(name, mode, in_tensors, out_tensors.front());
}

// This is a template because the rounding fields are read from the concrete layer type, while
// BuildElementwise needs just the base Layer. The count is fixed at two inputs.
template <typename Layer>
InstList WithRounding(ConvertQXIR& converter, const Layer& layer, int32_t mode) {
  auto inst = BuildElementwise(converter, layer, 2, mode);
  // The layer's round mode and its enable switch are combined into one value, which is set after
  // the instruction has been built.
  inst->param = ToInstRoundMode(layer.round_mode, layer.enable_rounding);
  return {inst};
}

// The instruction is returned as built, with neither param nor flag set here. A kind that has
// rounding or saturation must not go through this helper, or the setting would be lost.
InstList Plain(ConvertQXIR& converter, const qxir::Layer& layer, size_t inputs, int32_t mode) {
  return {BuildElementwise(converter, layer, inputs, mode)};
}

// The five-input addition; the plain addition is mode 0.
constexpr int32_t kFiveInputAdd = 38;
// This is passed as a mode in the same way as the named codes of ElementwiseInst, so it shares
// their number space.
constexpr int32_t kAbs = 28;

}  // namespace

// This does the work of WithRounding itself, because that helper accepts two inputs and no other
// number.
InstList ConvertElementwiseAdd(ConvertQXIR& converter, const qxir::ElementwiseAdd& layer) {
  // Five is the one special count. Any other number is held to the two inputs of the plain
  // addition, so a layer with three inputs is reported as having 3 where 2 are needed.
  const bool five = layer.input_tensors.size() == 5;
  // The expected count and the operation code hang on the same flag, so the five-input code cannot
  // be paired with two tensors.
  auto inst = BuildElementwise(converter, layer, five ? 5 : 2, five ? kFiveInputAdd : ElementwiseInst::ADD);
  inst->param = ToInstRoundMode(layer.round_mode, layer.enable_rounding);
  return {inst};
}

InstList ConvertElementwiseMul(ConvertQXIR& converter, const qxir::ElementwiseMul& layer) {
  return WithRounding(converter, layer, ElementwiseInst::MUL);
}
InstList ConvertElementwiseSub(ConvertQXIR& converter, const qxir::ElementwiseSub& layer) {
  return WithRounding(converter, layer, ElementwiseInst::SUB);
}
InstList ConvertElementwiseDiv(ConvertQXIR& converter, const qxir::ElementwiseDiv& layer) {
  return WithRounding(converter, layer, ElementwiseInst::DIV);
}
// The three bitwise kinds differ in their code alone; each needs exactly two inputs.
InstList ConvertElementwiseBitAnd(ConvertQXIR& converter, const qxir::ElementwiseBitAnd& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::AND);
}
InstList ConvertElementwiseBitOr(ConvertQXIR& converter, const qxir::ElementwiseBitOr& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::OR);
}
InstList ConvertElementwiseBitXor(ConvertQXIR& converter, const qxir::ElementwiseBitXor& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::XOR);
}
// The six comparisons, from here to less-or-equal, also take two inputs and set no rounding.
// Operand order is the layer's input order, which matters for the ordered ones: a > b is not b >
// a.
InstList ConvertElementwiseEqual(ConvertQXIR& converter, const qxir::ElementwiseEqual& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::EQUAL);
}
InstList ConvertElementwiseNotEqual(ConvertQXIR& converter, const qxir::ElementwiseNotEqual& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::NOT_EQUAL);
}
InstList ConvertElementwiseGreater(ConvertQXIR& converter, const qxir::ElementwiseGreater& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::GREATER);
}
InstList ConvertElementwiseLess(ConvertQXIR& converter, const qxir::ElementwiseLess& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::LESS);
}
InstList ConvertElementwiseGreaterOrEqual(ConvertQXIR& converter, const qxir::ElementwiseGreaterOrEqual& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::GREATER_EQUAL);
}
InstList ConvertElementwiseLessOrEqual(ConvertQXIR& converter, const qxir::ElementwiseLessOrEqual& layer) {
  return Plain(converter, layer, 2, ElementwiseInst::LESS_EQUAL);
}
// Both shift kinds accept a single input tensor, so a layer that brings a second one is refused by
// the count check.
InstList ConvertElementwiseLogicalShift(ConvertQXIR& converter, const qxir::ElementwiseLogicalShift& layer) {
  return Plain(converter, layer, 1, ElementwiseInst::LOGICAL_SHIFT);
}
InstList ConvertElementwiseArithShift(ConvertQXIR& converter, const qxir::ElementwiseArithShift& layer) {
  return Plain(converter, layer, 1, ElementwiseInst::ARITHMETIC_SHIFT);
}

// Saturation travels in flag, not in param, which this converter leaves as built.
InstList ConvertElementwiseAbs(ConvertQXIR& converter, const qxir::ElementwiseAbs& layer) {
  auto inst = BuildElementwise(converter, layer, 1, kAbs);
  inst->flag = layer.saturated_output ? 1 : 0;
  return {inst};
}

}  // namespace qxdk
