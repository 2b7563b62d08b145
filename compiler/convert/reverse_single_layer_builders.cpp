// The reverse builders of tile, matrix, reshape, warping and the other single-layer instructions.
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_ir.h"
#include "qxir/elementwise_layers.h"
#include "qxir/input_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk {
namespace {

void CheckInputCount(const Inst& inst, size_t want) {
  if (inst.inputs.size() != want)
    ReportErrorAndExit(inst.name, " has ", inst.inputs.size(), " inputs, should be ", want);
}

void CheckOutputCount(const Inst& inst) {
  if (inst.outputs.size() != 1) ReportErrorAndExit(inst.name, " has ", inst.outputs.size(), " outputs, should be 1");
}

// The layer of `inst` over its tensors, all converted as features (inputs first); every
// attribute at the class's default.
template <typename LayerT>
std::shared_ptr<LayerT> MakeFeatureLayer(ConvertIR& converter, const Inst& inst) {
  auto ins = ConvertTensorsBack(converter, ConvertIR::CollectInputTensors(inst), {FEATURE}, inst.name);
  auto outs = ConvertTensorsBack(converter, ConvertIR::CollectOutputTensors(inst), {FEATURE}, inst.name);
  return std::make_shared<LayerT>(inst.name, std::move(ins), std::move(outs));
}

// The requantisation vectors of a scale-quantised instruction, into the layer's fields.
template <typename LayerT>
void CopyRequantisation(const kernel::SQuantiParam& q, LayerT& layer) {
  layer.accu_right_shift = q.accu_right_shift;
  layer.output_scale = q.output_scale;
  layer.output_right_shift = q.output_right_shift;
}

// The text of the internal-error report, thrown instead of ending the process: the caller (the
// compile driver) turns it into its own error line.
[[noreturn]] void ThrowInternalError(int line, const std::string& message) {
  throw std::runtime_error(
      FormatToString(QXDK_SOURCE_ID, ':', line, ", in <>, internal error: ", message, "\nPlease contact QXDK team \n"));
}

// The name under which a dilate layer records its element type, by layer element-type code.
const char* DilateElementTypeName(int32_t element_type) {
  static const char* const kNames[] = {"unknown", "int8",   "int16",  "int32",   "int64",   "uint8",
                                       "uint16",  "uint32", "uint64", "float32", "float64", "int1",
                                       "int2",    "int4",   "uint1",  "uint2",   "uint4"};
  if (element_type < 0 || element_type >= static_cast<int32_t>(std::size(kNames))) QXDK_INTERNAL_ERROR();
  return kNames[element_type];
}

// The layer's reshape mode of an instruction reshape mode; -1 for a mode the layer IR lacks.
int32_t ToLayerReshapeMode(int32_t mode) {
  switch (mode) {
    case 0:  // FROM_2x2xC_TO_1x1x4C_CONSECUTIVE
      return 0;
    case 1:  // the interleaved stacking of neighbours
      return 6;
    case 2:  // FROM_1x1x4C_TO_2x2xC_CONSECUTIVE
      return 1;
    case 4:  // FROM_1x1x4C_TO_2x2xC_interleaved
      return 2;
    case 9:  // NHWC_REINTERPRET_CAST
      return 3;
    case 11:  // WINDOW_PARTITION
      return 4;
    case 12:  // WINDOW_REVERSE
      return 5;
    default:
      return -1;
  }
}

constexpr int32_t kNhwcReinterpretCast = 9;

// A reshape factor is one byte in the layer IR; a larger one is refused rather than cut.
uint8_t ReshapeFactorByte(const ReshapeInst& inst, uint32_t factor) {
  if (factor > 255) ReportErrorAndExit(inst.name, " reshape factor ", factor, " does not fit in 8 bits");
  return static_cast<uint8_t>(factor);
}

}  // namespace

ConvertIR::LayerList ConvertIR::BuildTile(const TileInst& inst) {
  CheckOutputCount(inst);
  return {MakeFeatureLayer<qxir::TileLayer>(*this, inst)};
}

ConvertIR::LayerList ConvertIR::BuildGemm(const GemmInst& inst) {
  CheckOutputCount(inst);
  if (inst.sq_param != nullptr) {
    auto layer = MakeFeatureLayer<qxir::SGemmLayer>(*this, inst);
    layer->alpha_ = inst.alpha_;
    layer->beta_ = inst.beta_;
    layer->is_transa_ = inst.transpose_a_;
    layer->is_transb_ = inst.transpose_b_;
    layer->output_scale_ = inst.sq_param->output_scale;
    layer->accu_right_shift_ = inst.sq_param->accu_right_shift;
    layer->output_right_shift_ = inst.sq_param->output_right_shift;
    return {layer};
  }
  auto layer = MakeFeatureLayer<qxir::GemmLayer>(*this, inst);
  layer->alpha_ = inst.alpha_;
  layer->beta_ = inst.beta_;
  layer->is_transa_ = inst.transpose_a_;
  layer->is_transb_ = inst.transpose_b_;
  return {layer};
}

std::shared_ptr<qxir::ReshapeLayer> ConvertIR::BuildReshapeLayer(const ReshapeInst& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  auto layer = MakeFeatureLayer<qxir::ReshapeLayer>(*this, inst);
  layer->mode = 0;
  layer->factor = {0, 0};
  layer->output_shape.clear();
  return layer;
}

ConvertIR::LayerList ConvertIR::BuildReshape(const ReshapeInst& inst) {
  auto layer = BuildReshapeLayer(inst);
  const int32_t mode = ToLayerReshapeMode(inst.reshape_mode_);
  if (mode < 0) {
    // A code the name table does not know is named by its number.
    if (inst.reshape_mode_ < 0 || inst.reshape_mode_ > 12) {
      ReportErrorAndExit("cannot convert reshape with mode ", inst.reshape_mode_);
    }
    ReportErrorAndExit("cannot convert reshape with mode ", GetLayoutConvertModeName(inst.reshape_mode_));
  }
  layer->mode = mode;
  if (inst.reshape_mode_ == kNhwcReinterpretCast) {
    const T4<uint32_t>& target = inst.reshape_shape_;
    layer->output_shape = {target.n, target.h, target.w, target.c};
    const T4<uint32_t>& real = inst.GetOutput(0)->GetRealDim();
    if (target.n != real.n || target.h != real.h || target.w != real.w || target.c != real.c) {
      ReportErrorAndExit("reshape with mode NHWC_REINTERPRET_CAST output shape not match to output tensor shape");
    }
  }
  layer->factor = {ReshapeFactorByte(inst, inst.factor_h_), ReshapeFactorByte(inst, inst.factor_w_)};
  return {layer};
}

std::shared_ptr<qxir::SoftmaxLayer> ConvertIR::BuildSoftmaxLayer(const SoftmaxOutputInst& inst, bool preserve_shape) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  auto layer = MakeFeatureLayer<qxir::SoftmaxLayer>(*this, inst);
  layer->preserve_shape = preserve_shape;
  return layer;
}

ConvertIR::LayerList ConvertIR::BuildWarping(const WarpingInst& inst) {
  CheckInputCount(inst, 2);
  CheckOutputCount(inst);
  auto layer = MakeFeatureLayer<qxir::WarpingLayer>(*this, inst);
  layer->mode = static_cast<qxir::WarpingLayer::warping_mode_t>(inst.warping_mode_);
  layer->stride = {static_cast<int32_t>(inst.stride_h_), static_cast<int32_t>(inst.stride_w_)};
  layer->mapping_offset = {inst.pad_h_, inst.pad_w_};
  layer->kernel_shape = {static_cast<int32_t>(inst.kernel_h_), static_cast<int32_t>(inst.kernel_w_)};
  layer->padding_value = inst.warping_param_a_;
  layer->padding_value_uv = inst.warping_param_b_;
  layer->is_mapping_y_then_x = inst.map_order_yx_;
  layer->is_input_uint8 = inst.is_input_uint8_;
  layer->is_output_uint8 = inst.is_output_uint8_;
  layer->is_uint8_mode = inst.is_input_uint8_ && inst.is_output_uint8_;
  layer->enable_rounding = inst.warping_flag_ != 0;
  layer->interpolation_mode = static_cast<qxir::WarpingLayer::interpolation_mode_t>(inst.warping_param_d_);
  layer->pad_mode = static_cast<qxir::WarpingLayer::pad_mode_t>(inst.warping_param_e_);
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildRle(const RleInst& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  return {MakeFeatureLayer<qxir::RleLayer>(*this, inst)};
}

ConvertIR::LayerList ConvertIR::BuildMean(const MeanInst& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  if (inst.axis_ < 0) ThrowInternalError(__LINE__, "Wrong dim given, dim should larger or equal to 0");
  if (inst.sq_param != nullptr) {
    auto layer = MakeFeatureLayer<qxir::SMeanLayer>(*this, inst);
    layer->dim = inst.axis_;
    CopyRequantisation(*inst.sq_param, *layer);
    return {layer};
  }
  auto layer = MakeFeatureLayer<qxir::MeanLayer>(*this, inst);
  layer->dim = inst.axis_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildDilate(const DilateInst& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  auto layer = MakeFeatureLayer<qxir::DilateLayer>(*this, inst);
  layer->kernel = {static_cast<int32_t>(inst.dilation[0]), static_cast<int32_t>(inst.dilation[1])};
  layer->element_type_ = DilateElementTypeName(ToQxirElementType(inst.element_type));
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildConvertBetweenInt8AndUint8(const ConvertBetweenInt8AndUint8& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  return {MakeFeatureLayer<qxir::ConvertBetweenInt8AndUint8Layer>(*this, inst)};
}

ConvertIR::LayerList ConvertIR::BuildPad(const PadInst& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  if (inst.pad_mode_ != qxir::PadLayer::CONSTANT && inst.pad_mode_ != qxir::PadLayer::EDGE) {
    ReportErrorAndExit("pad layer ", inst.name, " has unknown pad mode ", inst.pad_mode_);
  }
  auto layer = MakeFeatureLayer<qxir::PadLayer>(*this, inst);
  layer->mode = static_cast<qxir::PadLayer::pad_mode_t>(inst.pad_mode_);
  layer->constant_value = inst.pad_value_;
  layer->pad_before = inst.pad_before_;
  layer->pad_after = inst.pad_after_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildOpticalPyramid(const OpticalPyramidInst& inst) {
  // The outputs are not counted: the pyramid has one per listed level.
  CheckInputCount(inst, 1);
  auto layer = MakeFeatureLayer<qxir::OpticalPyramidLayer>(*this, inst);
  layer->pyramid_config_.clear();
  for (const auto& entry : inst.scalar_output_index) layer->scalar_outputs_.push_back(entry.first);
  for (const auto& entry : inst.grad_output_index) layer->grad_outputs_.push_back(entry.first);
  layer->pyramid_level_ = inst.pyramid_level;
  layer->padding_pixel_ = inst.padding_pixel;
  layer->border_mode_ = static_cast<qxir::OpticalPyramidLayer::border_mode_t>(inst.border_mode);
  layer->scalar_element_type_ = inst.scalar_unsigned != 0 ? "uint8" : "int8";
  layer->gradient_element_type_ = inst.grad_type;
  layer->input_mode_ = static_cast<qxir::OpticalPyramidLayer::InputMode>(inst.fold_channels);
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildShuffle(const ShuffleInst& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  auto layer = MakeFeatureLayer<qxir::ShuffleLayer>(*this, inst);
  layer->shuffle_index = inst.shuffle_index_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildReluX(const ReluX& inst) {
  CheckInputCount(inst, 1);
  CheckOutputCount(inst);
  auto layer = MakeFeatureLayer<qxir::ReluX>(*this, inst);
  layer->x = inst.relu_max_;
  return {layer};
}

}  // namespace qxdk
