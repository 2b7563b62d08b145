// The reverse builders of flatten, channel-sum, polynomial, clamp, upsample, slice, concat-split and min-max
// instructions.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_ir.h"
#include "qxir/elementwise_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/shape_layers.h"

namespace qxdk {
namespace {

// The composite kind that is a nearest upsample; no other kind has a layer.
constexpr int32_t kNearestUpsampleKind = 1;

void RequireInputCount(const Inst& inst, size_t want, const char* text) {
  if (inst.inputs.size() != want) ReportErrorAndExit(inst.name, " has ", inst.inputs.size(), text);
}

void RequireOneOutput(const Inst& inst) {
  if (inst.outputs.size() != 1) ReportErrorAndExit(inst.name, " has ", inst.outputs.size(), " outputs, should be 1");
}

// One input, then one output, both converted as features: the layer of `inst` with no attributes.
template <typename LayerT>
std::shared_ptr<LayerT> MakeOneInOneOutLayer(ConvertIR& converter, const Inst& inst) {
  RequireInputCount(inst, 1, " inputs, should be 1");
  RequireOneOutput(inst);
  auto ins = ConvertTensorsBack(converter, ConvertIR::CollectInputTensors(inst), {FEATURE}, inst.name);
  auto outs = ConvertTensorsBack(converter, ConvertIR::CollectOutputTensors(inst), {FEATURE}, inst.name);
  return std::make_shared<LayerT>(inst.name, std::move(ins), std::move(outs));
}

std::vector<uint32_t> ToLayerCoordinate(const T4<int32_t>& v) {
  // The -1 sentinels of a slice keep their bit pattern; the forward conversion reads them back as -1.
  return {static_cast<uint32_t>(v.n), static_cast<uint32_t>(v.h), static_cast<uint32_t>(v.w),
          static_cast<uint32_t>(v.c)};
}

bool EqualsExtent(const T4<int32_t>& v, const T4<uint32_t>& extent) {
  return static_cast<int64_t>(v.n) == extent.n && static_cast<int64_t>(v.h) == extent.h &&
         static_cast<int64_t>(v.w) == extent.w && static_cast<int64_t>(v.c) == extent.c;
}

}  // namespace

ConvertIR::LayerList ConvertIR::BuildQuantiFlatten(const QuantiFlattenInst& inst) {
  return {MakeOneInOneOutLayer<qxir::QuantiFlatten>(*this, inst)};
}

ConvertIR::LayerList ConvertIR::BuildChannelSum(const ChannelSumInst& inst) {
  return {MakeOneInOneOutLayer<qxir::ChannelSumLayer>(*this, inst)};
}

ConvertIR::LayerList ConvertIR::BuildLinearPolynomial(const LinearPolynomial& inst) {
  RequireInputCount(inst, 3, " inputs, should be 3");
  RequireOneOutput(inst);
  // Feature and weight keep their four dimensions; the bias is one value per batch entry.
  auto ins = ConvertTensorsBack(*this, CollectInputTensors(inst), {FEATURE, WEIGHT, BIAS}, inst.name);
  auto outs = ConvertTensorsBack(*this, CollectOutputTensors(inst), {FEATURE}, inst.name);
  auto layer = std::make_shared<qxir::LinearPolynomial>(inst.name, std::move(ins), std::move(outs));
  layer->precision = inst.precision;
  layer->per_channel_mode = inst.is_channel_mode_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildClamp(const ClampInst& inst) {
  auto layer = MakeOneInOneOutLayer<qxir::ClampLayer>(*this, inst);
  layer->min_ = inst.clamp_min_;
  layer->max_ = inst.clamp_max_;
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildComposite(const CompositeInst& inst) {
  if (inst.mode != kNearestUpsampleKind) QXDK_INTERNAL_ERROR();
  auto layer = MakeOneInOneOutLayer<qxir::NearestUpsample>(*this, inst);
  // A negative factor would wrap to a huge unsigned one.
  if (inst.factor_h < 0 || inst.factor_w < 0) QXDK_INTERNAL_ERROR();
  layer->factor = {static_cast<uint32_t>(inst.factor_h), static_cast<uint32_t>(inst.factor_w)};
  // deprecated_factor stays unset, so that the pair above is the one that applies.
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildSliceFill(const SliceFillInst& inst) {
  std::vector<uint32_t> begin = ToLayerCoordinate(inst.begin_);
  std::vector<uint32_t> end = ToLayerCoordinate(inst.end_);
  std::vector<uint32_t> step = ToLayerCoordinate(inst.step_);
  // A slice layer writes the whole of its output: the fill box must be exactly that.
  if (inst.output_begin_ != T4<int32_t>(0, 0, 0, 0)) QXDK_INTERNAL_ERROR();
  if (!EqualsExtent(inst.output_end_, inst.GetOutput()->GetRealDim())) QXDK_INTERNAL_ERROR();
  if (inst.output_step_ != T4<int32_t>(1, 1, 1, 1)) QXDK_INTERNAL_ERROR();
  RequireInputCount(inst, 1, " inputs, should be 1");
  auto ins = ConvertTensorsBack(*this, CollectInputTensors(inst), {FEATURE}, inst.name);
  auto outs = ConvertTensorsBack(*this, CollectOutputTensors(inst), {FEATURE}, inst.name);
  auto layer = std::make_shared<qxir::SliceLayer>(inst.name, std::move(ins), std::move(outs));
  layer->begin = std::move(begin);
  layer->end = std::move(end);
  layer->step = std::move(step);
  return {layer};
}

ConvertIR::LayerList ConvertIR::BuildConcatSplit(const ConcatSplitInst& inst) {
  // Both lists are converted before the counts are looked at; an empty list is an internal error there.
  auto ins = ConvertTensorsBack(*this, CollectInputTensors(inst), {FEATURE}, inst.name);
  auto outs = ConvertTensorsBack(*this, CollectOutputTensors(inst), {FEATURE}, inst.name);
  if (inst.inputs.size() >= 2) {
    RequireOneOutput(inst);
    return {std::make_shared<qxir::ConcatLayer>(inst.name, std::move(ins), std::move(outs))};
  }
  if (inst.outputs.size() < 2) {
    ReportErrorAndExit(inst.name, " has ", inst.outputs.size(), " outputs, should greater than 1");
  }
  return {std::make_shared<qxir::SplitLayer>(inst.name, std::move(ins), std::move(outs))};
}

ConvertIR::LayerList ConvertIR::BuildMinMax(const MinMaxInst& inst) {
  if (inst.inputs.size() < 2) ReportErrorAndExit(inst.name, " has ", inst.inputs.size(), " inputs, should more than 1");
  RequireOneOutput(inst);
  auto ins = ConvertTensorsBack(*this, CollectInputTensors(inst), {FEATURE}, inst.name);
  auto outs = ConvertTensorsBack(*this, CollectOutputTensors(inst), {FEATURE}, inst.name);
  switch (inst.min_max_mode_) {
    case 0:
      return {std::make_shared<qxir::ElementwiseMin>(inst.name, std::move(ins), std::move(outs))};
    case 1:
      return {std::make_shared<qxir::ElementwiseMax>(inst.name, std::move(ins), std::move(outs))};
    default:
      QXDK_UNREACHABLE("unknown mode");
  }
}

}  // namespace qxdk
