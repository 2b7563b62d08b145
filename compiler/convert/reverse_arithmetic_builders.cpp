// The reverse builders of element-wise and quantised arithmetic instructions: softmax,
// element-wise, rescale, stepwise fit, correlation, scaled ReLU, sum and layer norm.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_ir.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk {
namespace {

using LayerList = ConvertIR::LayerList;
using LayerTensorList = ConvertIR::LayerTensorList;

struct LayerTensors {
  LayerTensorList inputs;
  LayerTensorList outputs;
};

void CheckCount(const Inst& inst, size_t count, size_t want, const char* text) {
  if (count != want) ReportErrorAndExit(inst.name, " has ", count, text);
}

// The counts checked, inputs first (`input_text` is the message of a wrong input count), then
// every input and the output converted as features.
LayerTensors ConvertFeatures(ConvertIR& converter, const Inst& inst, size_t inputs, const char* input_text) {
  const auto ins = ConvertIR::CollectInputTensors(inst);
  const auto outs = ConvertIR::CollectOutputTensors(inst);
  CheckCount(inst, ins.size(), inputs, input_text);
  CheckCount(inst, outs.size(), 1, " outputs, should be 1");
  return {ConvertTensorsBack(converter, ins, {FEATURE}, inst.name),
          ConvertTensorsBack(converter, outs, {FEATURE}, inst.name)};
}

template <typename LayerT>
std::shared_ptr<LayerT> MakeLayer(const Inst& inst, LayerTensors tensors) {
  return std::make_shared<LayerT>(inst.name, std::move(tensors.inputs), std::move(tensors.outputs));
}

// The requantisation of the result that every quantised layer carries.
template <typename LayerT>
void CopyOutputParams(LayerT& layer, const kernel::SQuantiParam& q) {
  layer.output_scale = q.output_scale;
  layer.accu_right_shift = q.accu_right_shift;
  layer.output_right_shift = q.output_right_shift;
}

// ---- Element-wise ----

template <typename LayerT>
std::shared_ptr<qxir::Layer> Plain(const ElementwiseInst& inst, LayerTensors& tensors) {
  return MakeLayer<LayerT>(inst, std::move(tensors));
}

template <typename LayerT>
std::shared_ptr<qxir::Layer> Rounded(const ElementwiseInst& inst, LayerTensors& tensors) {
  auto layer = MakeLayer<LayerT>(inst, std::move(tensors));
  SetRoundModeBack(*layer, inst.param);
  return layer;
}

// A quantised layer; the add and the subtract also take the scales and shifts of both operands.
template <typename LayerT>
std::shared_ptr<qxir::Layer> Requantised(const ElementwiseInst& inst, LayerTensors& tensors) {
  const kernel::SQuantiParam& q = *inst.sq_param;
  auto layer = MakeLayer<LayerT>(inst, std::move(tensors));
  CopyOutputParams(*layer, q);
  if constexpr (requires { layer->input_scale; }) {
    layer->sumin_scale = q.sumin_scale;
    layer->sumin_left_shift = q.sumin_left_shift;
    layer->input_scale = q.input_scale;
    layer->input_left_shift = q.input_left_shift;
  }
  SetRoundModeBack(*layer, inst.param);
  return layer;
}

// The layer of an element-wise mode: the plain modes without quantisation parameters, the four
// quantised ones with them; null for every other combination.
std::shared_ptr<qxir::Layer> MakeElementwiseLayer(const ElementwiseInst& inst, LayerTensors& tensors) {
  if (inst.sq_param != nullptr) {
    switch (inst.mode) {
      case ElementwiseInst::S_ADD:
        return Requantised<qxir::SElementwiseAdd>(inst, tensors);
      case ElementwiseInst::S_SUB:
        return Requantised<qxir::SElementwiseSub>(inst, tensors);
      case ElementwiseInst::S_MUL:
        return Requantised<qxir::SElementwiseMul>(inst, tensors);
      case ElementwiseInst::S_DIV:
        return Requantised<qxir::SElementwiseDiv>(inst, tensors);
      default:
        return nullptr;
    }
  }
  switch (inst.mode) {
    case ElementwiseInst::ADD:
      return Rounded<qxir::ElementwiseAdd>(inst, tensors);
    case ElementwiseInst::MUL:
      return Rounded<qxir::ElementwiseMul>(inst, tensors);
    case ElementwiseInst::SUB:
      return Rounded<qxir::ElementwiseSub>(inst, tensors);
    case ElementwiseInst::DIV:
      return Rounded<qxir::ElementwiseDiv>(inst, tensors);
    case ElementwiseInst::AND:
      return Plain<qxir::ElementwiseBitAnd>(inst, tensors);
    case ElementwiseInst::OR:
      return Plain<qxir::ElementwiseBitOr>(inst, tensors);
    case ElementwiseInst::XOR:
      return Plain<qxir::ElementwiseBitXor>(inst, tensors);
    case ElementwiseInst::EQUAL:
      return Plain<qxir::ElementwiseEqual>(inst, tensors);
    case ElementwiseInst::NOT_EQUAL:
      return Plain<qxir::ElementwiseNotEqual>(inst, tensors);
    case ElementwiseInst::GREATER:
      return Plain<qxir::ElementwiseGreater>(inst, tensors);
    case ElementwiseInst::LESS:
      return Plain<qxir::ElementwiseLess>(inst, tensors);
    case ElementwiseInst::GREATER_EQUAL:
      return Plain<qxir::ElementwiseGreaterOrEqual>(inst, tensors);
    case ElementwiseInst::LESS_EQUAL:
      return Plain<qxir::ElementwiseLessOrEqual>(inst, tensors);
    case ElementwiseInst::LOGICAL_SHIFT:
      return Plain<qxir::ElementwiseLogicalShift>(inst, tensors);
    case ElementwiseInst::ARITHMETIC_SHIFT:
      return Plain<qxir::ElementwiseArithShift>(inst, tensors);
    default:
      return nullptr;
  }
}

// ---- Correlation ----

template <typename LayerT>
void CopyCorrelationWindow(LayerT& layer, const CorrelationInst& inst) {
  layer.kernel_size = inst.kernel_size;
  layer.max_displacement = inst.max_displacement;
  layer.stride1 = inst.stride1;
  layer.stride2 = inst.stride2;
  layer.pad_size = static_cast<uint32_t>(inst.pad_size);
  layer.is_multiply = inst.is_multiply;
}

// The per-channel shifts of a tensor, held by its root.
std::vector<int8_t> RootShifts(const Tensor& tensor) { return tensor.GetParentOrSelf()->GetShifts(); }

// The right shift of the correlation's intermediate products: the shifts of the two operands
// combined as the products or differences combine them, less the output's shift. Computed once
// and kept in the instruction (all ones there: not computed yet). Too few shifts on a tensor is
// std::out_of_range.
int32_t GetInterRightShift(CorrelationInst& inst) {
  const auto cached = static_cast<int32_t>(inst.index_value);
  if (cached != -1) return cached;
  const int32_t s0 = RootShifts(*inst.inputs.at(0)).at(0);
  const int32_t s1 = RootShifts(*inst.inputs.at(1)).at(1);
  const int32_t so = RootShifts(*inst.outputs.at(0)).at(0);
  const int32_t shift = (inst.is_multiply ? s0 + s1 : std::max(s0, s1)) - so;
  inst.index_value = static_cast<uint32_t>(shift);
  return shift;
}

}  // namespace

ConvertIR::LayerList ConvertIR::BuildSoftmaxOutput(const SoftmaxOutputInst& inst) {
  auto layer = BuildSoftmaxLayer(inst, inst.preserve_shape_);
  layer->max_value_only = inst.max_value_only_ != 0;
  layer->exp_table = inst.exp_table_;
  layer->exp_shift = inst.exp_shift_;
  layer->middle_right_shift = inst.softmax_flag_a_;
  // Without quantisation parameters the round mode stays unset and the instruction's is not read.
  if (inst.sq_param != nullptr) {
    CopyOutputParams(*layer, *inst.sq_param);
    SetRoundModeBack(*layer, inst.softmax_param_d_);
  }
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildElementwise(const ElementwiseInst& inst) {
  const TensorList ins = CollectInputTensors(inst);
  const TensorList outs = CollectOutputTensors(inst);
  // Constant operands are literals; both roles keep the four dimensions. A missing input is
  // left to the conversion, which reports it.
  std::vector<TensorRole> roles;
  roles.reserve(ins.size());
  for (const auto& input : ins) roles.push_back(input != nullptr && input->IsLiteral() ? LITERAL : FEATURE);
  LayerTensors tensors{ConvertTensorsBack(*this, ins, roles, inst.name),
                       ConvertTensorsBack(*this, outs, {FEATURE}, inst.name)};
  if (tensors.inputs.size() != ins.size()) {
    ReportErrorAndExit(inst.name, " has ", ins.size(), " inputs, but converted inputs number is ",
                       tensors.inputs.size());
  }
  auto layer = MakeElementwiseLayer(inst, tensors);
  if (layer == nullptr) ReportErrorAndExit("cannot convert ", static_cast<uint32_t>(inst.mode));
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildRescale(const RescaleInst& inst) {
  auto layer = MakeLayer<qxir::Rescale>(inst, ConvertFeatures(*this, inst, 1, " inputs, should 1"));
  // Without quantisation parameters both vectors stay empty, which the model checks report.
  if (inst.sq_param != nullptr) {
    layer->output_scale = inst.sq_param->output_scale;
    layer->output_right_shift = inst.sq_param->output_right_shift;
  }
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildStepwiseFit(const StepwiseFitInst& inst) {
  auto layer = MakeLayer<qxir::StepwiseFit>(inst, ConvertFeatures(*this, inst, 1, " inputs, should be 1"));
  layer->boundary_table = inst.boundary_table_;
  layer->output_table = inst.stepwise_values_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildCorrelation(CorrelationInst& inst) {
  LayerTensors tensors = ConvertFeatures(*this, inst, 2, " inputs, should be 2");
  if (inst.sq_param == nullptr) {
    auto layer = MakeLayer<qxir::Correlation>(inst, std::move(tensors));
    CopyCorrelationWindow(*layer, inst);
    return {layer};
  }
  auto layer = MakeLayer<qxir::SCorrelation>(inst, std::move(tensors));
  CopyCorrelationWindow(*layer, inst);
  layer->inter_right_shift = static_cast<uint32_t>(GetInterRightShift(inst));
  layer->accu_right_shift = inst.sq_param->accu_right_shift;
  layer->output_scale = inst.sq_param->output_scale;
  layer->output_right_shift = inst.sq_param->output_right_shift;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildScaleRelu(const ScaleRelu& inst) {
  // Positive-side shifts make it the two-sided form, whose second input is the slope.
  if (inst.relu_shifts_a_.empty()) {
    auto layer = MakeLayer<qxir::ScaleRelu>(inst, ConvertFeatures(*this, inst, 1, " inputs, should be 1"));
    layer->scales = inst.scale_values_;
    layer->shifts = inst.scale_shifts_;
    return {layer};
  }
  auto layer = MakeLayer<qxir::SPRelu>(inst, ConvertFeatures(*this, inst, 2, " inputs, should be 2"));
  layer->positive_scale = inst.relu_values_a_;
  layer->positive_right_shift = inst.relu_shifts_a_;
  layer->accu_right_shift = inst.relu_shifts_b_;
  layer->negative_scale = inst.relu_values_b_;
  layer->negative_right_shift = inst.relu_shifts_c_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildSum(const SumInst& inst) {
  auto layer = MakeLayer<qxir::SSumLayer>(inst, ConvertFeatures(*this, inst, 1, " inputs, should be 1"));
  layer->dim = inst.reduce_dim_index;
  // The sum is always quantised: the model checks would pass empty vectors, and only the sum's
  // lowering would find them missing.
  if (inst.sq_param == nullptr) QXDK_INTERNAL_ERROR("sum ", inst.name, " has no quantisation parameters");
  CopyOutputParams(*layer, *inst.sq_param);
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildLayerNorm(const LayerNormInst& inst) {
  auto layer = MakeLayer<qxir::LayerNormLayer>(inst, ConvertFeatures(*this, inst, 2, " inputs, should be 2"));
  layer->gamma_.assign(inst.gamma_values_.begin(), inst.gamma_values_.end());
  layer->beta_.assign(inst.beta_values_.begin(), inst.beta_values_.end());
  layer->gamma_shift_.assign(inst.gamma_shifts_.begin(), inst.gamma_shifts_.end());
  layer->beta_shift_.assign(inst.beta_shifts_.begin(), inst.beta_shifts_.end());
  if (inst.sq_param == nullptr) QXDK_INTERNAL_ERROR();
  CopyOutputParams(*layer, *inst.sq_param);
  SetRoundModeBack(*layer, inst.layer_norm_param_);
  return {layer};
}

}  // namespace qxdk
