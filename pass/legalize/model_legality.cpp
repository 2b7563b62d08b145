// The model legality check: the size of the model's interface, the quantisation parameters, the
// resizer and pyramid inputs, and the per-instruction checks.
#include "pass/legalize/model_legality.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/text_format.h"
#include "common/vector_text.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/large_gap_rois.h"
#include "inst/lut_insts.h"
#include "inst/matrix_insts.h"
#include "inst/model_io_tensors.h"
#include "inst/output_tensor_description.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/interface/compiler_options.h"
#include "march/interface/layer_group_march_facts.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_code.h"
#include "march/interface/support_rules.h"
#include "march/march_config_common.h"
#include "pass/lowering/dilated_conv_split.h"
#include "pass/passes.h"
#include "qxir/average_multiplier.h"

namespace qxdk::pass {
namespace {

// The switches of a stage, in this order.
enum StageSwitch : size_t {
  kAcceptFloat32ConvOutput,
  kCheckRoiResize,
  kRelaxConcatSplit,
  kCheckKernelAndPadding,
  kCheckElementTypes,
  kStageSwitchCount,
};

using StageSwitches = std::array<bool, kStageSwitchCount>;

const std::map<int, StageSwitches>& StageTable() {
  static const std::map<int, StageSwitches> kTable = {
      {0, {true, false, true, false, true}},
      {1, {false, true, false, true, false}},
  };
  return kTable;
}

// The mode of a composite that repeats each element into a block (a nearest upsampling).
constexpr int32_t kCompositeNearestUpsample = 1;

// Interface tensors of 1 GiB or more cannot be placed.
constexpr uint64_t kMaxInterfaceBytes = 1073741823;

// The most channels of a feature the first generation transposes by a unit-matrix product.
constexpr uint32_t kMaxUnitMatrixTransposeChannels = 2048;

// The most values of a row of A the first generation sums into one product.
constexpr uint32_t kMaxMatrixInnerSize = 2048;

void RequireRealDims(const Tensor& t) {
  if (t.attributes->real_dim_vector.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
}

void CheckInterfaceSize(const std::vector<Tensor*>& tensors) {
  uint64_t total = 0;
  for (const Tensor* t : tensors) {
    const int32_t region = t->attributes->region;
    if (region != kFeatureModelInput && region != kFeatureModelOutput) continue;
    RequireRealDims(*t);
    const T4<uint32_t>& d = t->GetRealDim();
    total += static_cast<uint64_t>(d.n) * d.h * d.w * d.c * t->GetElementBitSize() / 8;
  }
  if (total > kMaxInterfaceBytes) {
    RefuseByRule(SupportRuleId::kModelInterfaceSize, "model input output tensor size ", total,
                 " can not be larger than 1GB");
  }
}

void CheckQuantisation(const std::vector<Tensor*>& tensors) {
  for (const Tensor* t : tensors) {
    if (t->GetElementType() == ELEMENT_TYPE_FLOAT32) continue;
    if (t->GetTensorType() == 3 || t->GetTensorType() == kTensorSramBuffer) continue;
    const TensorAttributes& a = *t->attributes;
    if (a.per_channel_quanti && a.use_scale) {
      if (a.scales.size() != t->GetShiftScaleSize()) {
        QXDK_INTERNAL_ERROR("quantized tensor \"", t->name, "\" has bad scale values: ", VectorToShortString(a.scales));
      }
    } else if (a.per_channel_quanti) {
      if (a.shifts.size() != t->GetShiftScaleSize()) {
        QXDK_INTERNAL_ERROR("quantized tensor \"", t->name, "\" has bad shift values: ", FormatVectorElided(a.shifts));
      }
    } else if (!t->HasUniformShift()) {
      QXDK_INTERNAL_ERROR("quantized tensor \"", t->name, "\" has bad shift values: ", FormatVectorElided(a.shifts));
    }
  }
}

void CheckResizerLimits(const MarchConfig& march, const Tensor& t) {
  RequireRealDims(t);
  const T4<uint32_t>& d = t.GetRealDim();
  if (d.c != 1 && d.c != 3)
    RefuseByRule(SupportRuleId::kResizerOutputChannels, "resizer output \"", t.name, "\"'s C should be 1 or 3, but ",
                 d.c);
  if (ResizerHasNoLimits(march)) return;
  const ResizerConfig& r = march.resizer_config;
  if (d.h > r.resizer_max_height) {
    RefuseByRule(SupportRuleId::kResizerOutputHeight, "resizer output \"", t.name, "\"'s H should be at most ",
                 r.resizer_max_height, ", but ", d.h);
  }
  if (d.w > r.resizer_max_width) {
    RefuseByRule(SupportRuleId::kResizerOutputWidth, "resizer output \"", t.name, "\"'s W should be at most ",
                 r.resizer_max_width, ", but ", d.w);
  }
  const uint64_t h = std::max<uint64_t>(AlignCeil(d.h, 2), r.resizer_min_height);
  const uint64_t w = std::max<uint64_t>(AlignCeil(d.w, ResizerWidthAlignment(march)), r.resizer_min_width);
  if (h * w > r.resizer_max_area) {
    RefuseByRule(SupportRuleId::kResizerOutputArea, "resizer output \"", t.name, "\"'s area be at most ",
                 r.resizer_max_area, ", but ", h, "x", w);
  }
}

void CheckResizerInput(const MarchConfig& march, const Tensor& t) {
  if (t.GetElementType() != ELEMENT_TYPE_INT8)
    RefuseByRuleAsError(SupportRuleId::kImageInputType, "Only int8 is supported when input_source is resizer");
  CheckResizerLimits(march, t);
}

void CheckModelInputs(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts) {
  for (const Tensor* t : GetModelInputTensors(insts)) {
    if (t->attributes->input_source == kInputFromResizer) {
      CheckResizerInput(march, *t);
    } else if (t->attributes->input_source == kInputFromPyramid) {
      if (t->GetElementType() != ELEMENT_TYPE_INT8)
        RefuseByRuleAsError(SupportRuleId::kImageInputType, "Only int8 is supported when input_source is Pyramid");
      RequireRealDims(*t);
      const uint32_t channels = t->GetRealDim().c;
      if (!IsSecondGenerationMarch(march.march) && channels != 1 && channels != 3) {
        RefuseByRule(SupportRuleId::kFirstGenerationPyramidInputChannels, "model input \"", t->name,
                     "\"'s C should be 1 or 3 when input_source is Pyramid, but it is ", channels,
                     " (the first generation's pyramid load reads a grey or NV12 image)");
      }
    }
  }
}

std::string LayerPrefix(const Inst& inst) {
  return "Layer \"" + inst.GetLayerName() + "\" (" + inst.GetTypeName() + "): ";
}

void CheckSoftmaxOutput(const Inst& inst) {
  const auto* softmax = dynamic_cast<const SoftmaxOutputInst*>(&inst);
  if (softmax == nullptr) QXDK_INTERNAL_ERROR();
  if (softmax->sq_param == nullptr) {
    RefuseByRule(SupportRuleId::kSecondGenerationSoftmaxScale,
                 "Softmax layer should be choose quantitative method by scale in doraq.");
  }
  if (inst.inputs.size() != 3) {
    RefuseByRule(
        SupportRuleId::kSecondGenerationSoftmaxTables,
        "Softmax layer should have exactly three input tensor (input, exp table and reciprocal table) in doraq.");
  }
  if (!softmax->preserve_shape_)
    RefuseByRule(SupportRuleId::kSecondGenerationSoftmaxPreserveShape,
                 "Softmax layer should be preserve shape in doraq.");
  if (softmax->max_value_only_ != 0)
    RefuseByRule(SupportRuleId::kSecondGenerationSoftmaxMaxOnly,
                 "Softmax layer should not be output max value only in doraq");
  for (const auto* list : {&inst.inputs, &inst.outputs}) {
    const Tensor& t = *list->front();
    const uint32_t type = t.GetElementType();
    if (type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT16) continue;
    RefuseByRule(SupportRuleId::kSecondGenerationSoftmaxWidth, "layer \"", inst.GetLayerName(), "\": a softmax ",
                 list == &inst.inputs ? "of the " : "into the ", GetElementTypeName(type), " feature \"", t.name,
                 "\" is not supported on the second generation, whose softmax of three inputs reads "
                 "and writes int8 or int16 values alone");
  }
}

// The first generation's softmax: the accelerator looks the distances to each position's maximum
// up in an exponent table of 256 entries and sums them, and the CPU divides, writing float32
// probabilities. The table is the layer's exp_table, or, when that is empty, one the compile
// derives from the input's shift; table inputs are looked up by the second generation's units.
void CheckFirstGenerationSoftmax(const Inst& inst) {
  const auto* softmax = dynamic_cast<const SoftmaxOutputInst*>(&inst);
  if (softmax == nullptr) QXDK_INTERNAL_ERROR();
  const std::string layer = "layer \"" + inst.GetLayerName() + "\": ";
  const Tensor& out = *inst.outputs.at(0);
  if (out.GetElementType() != ELEMENT_TYPE_FLOAT32) {
    RefuseByRule(SupportRuleId::kFirstGenerationSoftmaxOutput, layer,
                 "the first generation's softmax divides on the CPU into float32 probabilities, but its output \"",
                 out.name, "\" is ", GetElementTypeName(out.GetElementType()));
  }
  if (inst.inputs.size() != 1) {
    RefuseByRule(SupportRuleId::kFirstGenerationSoftmaxTableInputs, layer,
                 "the exponent and reciprocal tables given as inputs are looked up by the second "
                 "generation's units; the first generation's softmax takes its exponent table from "
                 "exp_table");
  }
  const Tensor& in = *inst.inputs.at(0);
  // A float32 input takes the CPU's floating-point form too, which writes every probability.
  if (in.GetElementType() == ELEMENT_TYPE_FLOAT32 && softmax->max_value_only_ != 0) {
    RefuseByRule(SupportRuleId::kFirstGenerationSoftmaxWideMaxOnly, layer,
                 "max_value_only is set, but the first generation's softmax of a float32 input divides on the CPU in "
                 "floating point and writes every probability (clear max_value_only, or give an int8 input)");
  }
  if (in.GetElementType() == ELEMENT_TYPE_INT16) {
    // An int16 input leaves the accelerator whole: the CPU runs the division on its real values,
    // and its table form reads int8 and int32 distances only.
    if (!softmax->exp_table_.empty()) {
      RefuseByRule(SupportRuleId::kFirstGenerationSoftmaxWideTable, layer, "the input \"", in.name,
                   "\" is int16 and exp_table is given, but the first generation's CPU looks the exponent table up "
                   "for int8 and int32 inputs only (leave exp_table empty for an int16 input)");
    }
    if (softmax->max_value_only_ != 0) {
      RefuseByRule(SupportRuleId::kFirstGenerationSoftmaxWideMaxOnly, layer,
                   "max_value_only is set, but the first "
                   "generation's softmax of an int16 input divides on the CPU in floating point and writes every "
                   "probability (clear max_value_only, or give an int8 input)");
    }
  }
  constexpr size_t kExpTableEntries = 256;
  if (!softmax->exp_table_.empty() && softmax->exp_table_.size() != kExpTableEntries) {
    RefuseByRule(SupportRuleId::kFirstGenerationSoftmaxExpTableSize, layer, "exp_table holds ",
                 softmax->exp_table_.size(),
                 " values, but the first generation's exponent table has 256, one per distance 0 to 255 "
                 "below a position's maximum (an empty exp_table is derived from the input's shift)");
  }
}

// The range [lo, hi] a constant of `type` must lie in; false for the types that take any value.
bool PadConstantRange(uint32_t type, int64_t* lo, int64_t* hi) {
  switch (type) {
    case ELEMENT_TYPE_INT8:
      *lo = -128, *hi = 127;
      return true;
    case ELEMENT_TYPE_INT16:
      *lo = -32768, *hi = 32767;
      return true;
    case ELEMENT_TYPE_UINT8:
      *lo = 0, *hi = 255;
      return true;
    case ELEMENT_TYPE_UINT16:
      *lo = 0, *hi = 65535;
      return true;
    case ELEMENT_TYPE_INT4:
      *lo = -8, *hi = 7;
      return true;
    case ELEMENT_TYPE_UINT4:
      *lo = 0, *hi = 15;
      return true;
    case ELEMENT_TYPE_INT32:
    case ELEMENT_TYPE_INT64:
    case ELEMENT_TYPE_FLOAT64:
    case ELEMENT_TYPE_UINT32:
    case ELEMENT_TYPE_UINT64:
      return false;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
}

void CheckPad(const Inst& inst, bool second_generation) {
  const auto* pad = dynamic_cast<const PadInst*>(&inst);
  if (pad == nullptr) QXDK_INTERNAL_ERROR();
  if (inst.inputs.empty()) ReportErrorAndExit(LayerPrefix(inst), "invalid input number.");
  if (inst.outputs.size() != 1) ReportErrorAndExit(LayerPrefix(inst), "invalid output number.");
  // The first generation's pad writes borders of H and W around the data it copies.
  if (!second_generation && (pad->IsPaddedOnN() || pad->IsPaddedOnC())) {
    RefuseByRule(SupportRuleId::kFirstGenerationPadNC, "layer \"", inst.name,
                 "\": a padding of N or C is not supported on the first generation, ", "which pads H and W only");
  }
  const uint32_t type = inst.outputs[0]->GetElementType();
  if (inst.inputs[0]->GetElementType() != type)
    RefuseByRuleAsError(SupportRuleId::kPadTypeChange, LayerPrefix(inst), "input type must be same with output's.");
  if (pad->pad_mode_ != 0) return;
  const int32_t v = pad->pad_value_;
  int64_t lo = 0;
  int64_t hi = 0;
  bool fits = true;
  if (type == ELEMENT_TYPE_FLOAT32) {
    lo = 0, hi = 2147483647;
    const float as_float = static_cast<float>(v);
    // A float that rounds to 2^31 does not convert back; it cannot be the constant either.
    fits = as_float < 2147483648.0f && static_cast<int32_t>(as_float) == v;
  } else if (PadConstantRange(type, &lo, &hi)) {
    fits = v >= lo && v <= hi;
  }
  if (!fits) {
    RefuseByRuleAsError(SupportRuleId::kPadConstantRange, LayerPrefix(inst), "invalid pad constant value ", v,
                        ", which should be in range [", lo, ",", hi, "].");
  }
}

// The first generation moves whole groups of 4 channels natively; any other order of c channels
// becomes a 1 x 1 convolution by the permutation, or, when spreading every channel over 4 buffer
// channels costs less than that convolution's c x c weights, two convolution steps through spread
// channel buffers. Any output channel may come from any input channel, so the two steps take all
// the channels in one tile, and a tile of the shuffle holds at most kMaxTwoStepShuffleChannels.
constexpr uint64_t kMaxTwoStepShuffleChannels = 2048;

void CheckFirstGenerationShuffleForm(const ShuffleInst& shuffle, uint32_t channels) {
  if (shuffle.inputs.size() != 1 || shuffle.channel_ranges_.empty() || shuffle.HasAlignedRanges()) return;
  const uint64_t spread = AlignCeil<uint64_t>(channels, 16);
  const uint64_t blocks = AlignCeil<uint64_t>(channels, 8) / 8;
  if (spread + 4 * blocks + channels >= blocks * blocks) return;
  if (channels <= kMaxTwoStepShuffleChannels) return;
  RefuseByRule(SupportRuleId::kFirstGenerationShuffleChannels, "layer \"", shuffle.GetLayerName(),
               "\": a channel shuffle of ", channels,
               " channels is not supported on the first generation, which runs a shuffle of this many "
               "channels in two convolution steps over all its channels at once, at most ",
               kMaxTwoStepShuffleChannels);
}

void CheckShuffle(const Inst& inst, bool first_generation_model) {
  const auto* shuffle = dynamic_cast<const ShuffleInst*>(&inst);
  if (shuffle == nullptr) QXDK_INTERNAL_ERROR();
  if (shuffle->axis_ != 3) QXDK_INTERNAL_ERROR("Only support shuffle along C");
  const Tensor& in = *inst.inputs.at(0);
  RequireRealDims(in);
  const uint32_t channels = in.GetRealDim().c;
  if (shuffle->shuffle_index_.size() != channels) {
    QXDK_INTERNAL_ERROR("Shuffle_index size should be same with input channel num, the shuffle_index size is ",
                        shuffle->shuffle_index_.size(), ", while the input channel num is ", channels);
  }
  if (first_generation_model) CheckFirstGenerationShuffleForm(*shuffle, channels);
}

// A linear polynomial becomes one convolution of int8 weights (precision 8) or two, of the high and
// the low parts of int16 weights within 14 bits (precision 14); no other precision has a lowering.
void CheckLinearPolynomial(const Inst& inst) {
  const auto* poly = dynamic_cast<const LinearPolynomial*>(&inst);
  if (poly == nullptr) QXDK_INTERNAL_ERROR();
  if (poly->precision != 8 && poly->precision != 14) {
    RefuseByRule(SupportRuleId::kLinearPolynomialPrecision, "layer \"", inst.name,
                 "\": a linear polynomial of precision ", poly->precision,
                 " is not supported; its weights are int8 values (precision 8) or int16 values within 14 "
                 "bits (precision 14)");
  }
}

// A channel max that keeps the index writes each group's channel index of the maximum, counted
// from class_offset, into its output: every index of a group must be a value of the output type.
void CheckChannelMaxIndexRange(const Inst& inst) {
  const auto* max = dynamic_cast<const ChannelMaxInst*>(&inst);
  if (max == nullptr) return;
  if (max->return_choice != ChannelMaxInst::INDEX_ONLY && max->return_choice != ChannelMaxInst::INDEX_AND_VALUE) return;
  const Tensor& in = *inst.inputs.at(0);
  const Tensor& out = *inst.outputs.at(0);
  RequireRealDims(in);
  const uint32_t type = out.GetElementType();
  const bool narrow = type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT16 || type == ELEMENT_TYPE_UINT8 ||
                      type == ELEMENT_TYPE_UINT16;
  if (!narrow || max->group_number == 0) return;
  const int64_t first = max->class_offset;
  const int64_t last = first + static_cast<int64_t>(in.GetRealDim().c / max->group_number) - 1;
  int64_t lowest = 0;
  int64_t highest = 0;
  PadConstantRange(type, &lowest, &highest);
  if (first >= lowest && last <= highest) return;
  const std::string layer = "layer \"" + inst.GetLayerName() + "\": ";
  RefuseByRule(SupportRuleId::kChannelMaxIndexRange, layer,
               "the channel max keeps the index of the maximum, but its indices ", first, " to ", last,
               " do not fit its ", GetElementTypeName(type), " output \"", out.name, "\", whose values are ", lowest,
               " to ", highest);
}

// The first generation computes a channel max of the value alone as index and value pairs, two
// channels of 32 columns a block, which a fold rereads as blocks of 4 channels within one slice
// group: one block row for each 32 columns of every row of the map must fit the rows of a slice.
void CheckFirstGenerationValueOnlyChannelMax(const MarchConfig& march, const Inst& inst) {
  const auto* max = dynamic_cast<const ChannelMaxInst*>(&inst);
  if (max == nullptr || max->return_choice != ChannelMaxInst::VALUE_ONLY || max->group_number != 1 ||
      max->class_offset != 0) {
    return;
  }
  const Tensor& in = *inst.inputs.at(0);
  RequireRealDims(in);
  const T4<uint32_t> d = in.GetRealDim();
  const uint64_t blocks = uint64_t{d.n} * d.h * ((uint64_t{d.w} + 31) / 32);
  if (blocks <= march.slice_height) return;
  RefuseByRule(SupportRuleId::kFirstGenerationValueOnlyChannelMaxMap, "layer \"", inst.GetLayerName(),
               "\": a channel max of the value alone over a map of ", d.n, " x ", d.h, " x ", d.w,
               " is not supported on the first generation, which folds its index "
               "and value pairs within ",
               march.slice_height, " blocks of 32 columns; the map has ", blocks);
}

// The first generation's channel-max unit runs one group at a time and writes the results of group
// g for input row j in row j x G + g, a layout its CPU post-processes read but none of its
// instructions gathers into the layer's channels: a grouped channel max of the model is refused.
void CheckFirstGenerationGroupedChannelMax(const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts) {
  const auto* max = dynamic_cast<const ChannelMaxInst*>(&inst);
  if (max == nullptr || max->group_number <= 1) return;
  // The heat-map max pooling is lowered to a grouped channel max whose rows its post-process reads.
  if (inst.original_inst != nullptr && inst.original_inst->GetType() != CHANNEL_MAX) return;
  const Tensor* out = inst.outputs.at(0).get();
  bool reduced_on_cpu = !out->IsModelOutput();
  for (const auto& reader : insts) {
    const bool reads = std::any_of(reader->inputs.begin(), reader->inputs.end(),
                                   [&](const std::shared_ptr<Tensor>& t) { return t.get() == out; });
    const uint32_t type = reader->GetType();
    if (reads && type != CHANNEL_MAX_POST_PROCESS && type != HEATMAP_POST_PROCESS) reduced_on_cpu = false;
  }
  if (reduced_on_cpu) return;
  RefuseByRule(SupportRuleId::kFirstGenerationGroupedChannelMax, "layer \"", inst.GetLayerName(),
               "\": a channel max of ", max->group_number,
               " groups is not supported on the first generation, whose unit writes the results of each group as "
               "rows of their own, which none of its instructions gathers into the layer's channels");
}

// The first generation's stepwise fit looks int8 values up in its output table, or counts the
// boundaries below int32 values, and writes one int8 value per element.
void CheckFirstGenerationStepwiseFit(const Inst& inst) {
  const std::string layer = "layer \"" + inst.GetLayerName() + "\": ";
  const uint32_t in = inst.inputs.at(0)->GetElementType();
  if (in != ELEMENT_TYPE_INT8 && in != ELEMENT_TYPE_INT32) {
    RefuseByRule(SupportRuleId::kFirstGenerationStepwiseFitInput, layer, "a stepwise fit of ", GetElementTypeName(in),
                 " values is not supported on the first generation; its input must be int8 or int32");
  }
  const uint32_t out = inst.outputs.at(0)->GetElementType();
  if (out != ELEMENT_TYPE_INT8) {
    RefuseByRule(SupportRuleId::kFirstGenerationStepwiseFitOutput, layer, "a stepwise fit writing ",
                 GetElementTypeName(out), " values is not supported on the first generation; its output must be int8");
  }
}

void StopOnVectorQuantisedInput(const Inst& inst, const Tensor& input) {
  if (input.attributes->per_channel_quanti) {
    RefuseByRule(SupportRuleId::kVectorQuantised, LayerPrefix(inst), " does not support vector-quantized input (",
                 input.name, ")");
  }
}

// The shift list of a tensor quantised as a whole is one value standing for every entry, or the
// full list of equal values. The stored list is read: expanding a list of the wrong length is an
// internal error, and an empty one is reported like any other bad list.
bool HasGoodWholeTensorShift(const Tensor& t) {
  const std::vector<int8_t>& shifts = t.attributes->shifts;
  if (shifts.empty()) return false;
  if (shifts.size() != 1 && shifts.size() != t.GetShiftScaleSize()) return false;
  return t.HasUniformShift();
}

void CollectQuantisationErrors(PassManager& pm, const std::vector<Tensor*>& tensors) {
  for (const Tensor* t : tensors) {
    if (t->GetElementType() == ELEMENT_TYPE_FLOAT32) continue;
    if (t->GetTensorType() == 3 || t->GetTensorType() == kTensorSramBuffer) continue;
    const TensorAttributes& a = *t->attributes;
    bool good_shifts = true;
    if (a.per_channel_quanti && a.use_scale) {
      if (a.scales.size() != t->GetShiftScaleSize()) {
        pm.AddError("quantized tensor \"", t->name, "\" has bad scale values: ", VectorToShortString(a.scales));
      }
    } else if (a.per_channel_quanti) {
      good_shifts = a.shifts.size() == t->GetShiftScaleSize();
    } else {
      good_shifts = HasGoodWholeTensorShift(*t);
    }
    if (!good_shifts) {
      pm.AddError("quantized tensor \"", t->name, "\" has bad shift values: ", FormatVectorElided(a.shifts));
    }
  }
}

// Whether a tensor of `tensors` (each a tensor or its view) is a model output. The model I/O
// walks treat a graph without outputs as an internal fault; here it is the user's error to report.
bool HasModelOutput(const std::vector<Tensor*>& tensors) {
  return std::any_of(tensors.begin(), tensors.end(), [](const Tensor* t) { return t->IsModelOutput(); });
}

void CollectWrittenRegionErrors(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    const Tensor& out = *inst->outputs.at(0);
    RequireRealDims(out);
    const T4<uint32_t>& size = inst->written_roi.size;
    if (size.n == 0 || size.h == 0 || size.w == 0 || size.c == 0) continue;
    const Roi& roi = inst->written_roi;
    if (roi.coord != T4<int32_t>(0, 0, 0, 0) || roi.size != out.GetRealDim()) {
      pm.AddError("Layer ", inst->name, " output written roi is empty");
    }
  }
}

// The operand types of a model's convolutions that the first generation's compile has no form for:
// a sumin it adds in int8 blocks only, a 16-bit feature that it would cut into bytes by a conversion
// it does not run, a 32-bit feature, which no layout of its convolution unit holds, a 16-bit
// weight, which it cuts only against such a feature, an input whose shifts differ by channel, a
// sumin of a stride it has no units for, a wider output of a dilated kernel, and a dilated kernel
// whose spread filter holds more weights than its instruction takes.
void CheckFirstGenerationConvOperands(const MarchConfig& march, const Inst& inst) {
  const auto& conv = static_cast<const ConvInst&>(inst);
  const std::string prefix = LayerPrefix(conv);
  const Tensor* sumin = conv.GetSuminInput();
  if (sumin != nullptr && sumin->GetElementType() != ELEMENT_TYPE_INT8) {
    RefuseByRule(SupportRuleId::kFirstGenerationSuminType, prefix, "unsupported sumin type (",
                 GetElementTypeName(sumin->GetElementType()), "), the first generation adds int8 sumins only");
  }
  if (conv.GetFeatureInput()->GetElementType() == ELEMENT_TYPE_INT16) {
    RefuseByRule(SupportRuleId::kFirstGenerationConvInt16Feature, prefix,
                 "an int16 feature is not supported on the first generation, which has no conversion to cut "
                 "it into bytes");
  }
  if (conv.GetFeatureInput()->GetElementType() == ELEMENT_TYPE_INT32) {
    RefuseByRule(SupportRuleId::kFirstGenerationConvInt32Feature, prefix,
                 "an int32 feature is not supported on the first generation, whose convolution unit reads 8-bit "
                 "features in layouts of no wider element");
  }
  if (conv.GetWeightInput()->GetElementType() == ELEMENT_TYPE_INT16) {
    RefuseByRule(SupportRuleId::kFirstGenerationConvInt16Weight, prefix,
                 "an int16 weight is not supported on the first generation");
  }
  // The accumulator adds the products of every input channel at one shift, the input's plus the
  // weight's, from which the post-process shifts each output channel.
  const Tensor& feature = *conv.GetFeatureInput();
  if (feature.attributes->per_channel_quanti) {
    RefuseByRule(SupportRuleId::kFirstGenerationConvChannelShifts, prefix, "the input \"", feature.name,
                 "\" has shifts that differ by channel, but the first generation's convolution takes one input "
                 "shift");
  }
  // A dilated kernel runs as convolutions of the input's phases whose int8 outputs are joined
  // (a kernel of 1 x 1 is no dilated kernel at all).
  const Tensor& out = *conv.GetOutput();
  const bool dilated = conv.dilation != HwPair<uint32_t>{1, 1} && conv.kernel != HwPair<uint32_t>{1, 1};
  // A stride above 2 of a convolution of more than one window runs as a denser convolution whose
  // output is fetched at the stride, and the first generation has no sumin of the denser grid; a
  // dilated kernel reads the input at the stride itself.
  if (sumin != nullptr && !dilated && conv.kernel != HwPair<uint32_t>{1, 1} &&
      (conv.stride[0] > 2 || conv.stride[1] > 2) && !conv.TakesOneWindow()) {
    RefuseByRule(SupportRuleId::kFirstGenerationSuminStrideAbove2, prefix, "a sumin with a stride of ", conv.stride[0],
                 " x ", conv.stride[1],
                 " is not supported on the first generation, which runs a stride above 2 as a denser "
                 "convolution that adds no sumin");
  }
  if (dilated && out.GetElementType() != ELEMENT_TYPE_INT8) {
    RefuseByRule(SupportRuleId::kFirstGenerationDilatedWideOutput, prefix, "a dilated convolution writing the ",
                 GetElementTypeName(out.GetElementType()), " output \"", out.name,
                 "\" is not supported on the first generation, which runs a dilated kernel as convolutions "
                 "of int8 outputs only");
  }
  // The phases leave part of the dilation in the kernel, spread with zeros between its taps; the
  // input channels of a filter cannot be cut, as the first generation adds partial sums in int8.
  if (dilated) {
    const HwPair<uint32_t> spread = pass::FirstGenerationDilatedKernel(march, conv);
    const uint64_t weights = uint64_t{spread[0]} * spread[1] * conv.GetWeightInput()->GetRealDim().c;
    if (weights > kFirstGenerationMaxFilterWeights) {
      RefuseByRule(SupportRuleId::kFirstGenerationDilatedFilterWeights, prefix, "a dilated kernel of ", conv.kernel[0],
                   " x ", conv.kernel[1], " at a dilation of ", conv.dilation[0], " x ", conv.dilation[1],
                   " runs on the first generation as a kernel of ", spread[0], " x ", spread[1], " over ",
                   conv.GetWeightInput()->GetRealDim().c, " input channels, ", weights,
                   " weights of each filter, above the ", kFirstGenerationMaxFilterWeights, " that a convolution of ",
                   MarchDisplayName(march.march), " takes");
    }
  }
}

// The second generation adds an int32 sumin as it is or shifted by 8 bits either way, by one code
// for every channel of the convolution: it has no multiplier for a 32-bit sumin.
void CheckSecondGenerationInt32Sumin(const Inst& inst) {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  if (conv == nullptr || conv->sq_param == nullptr) return;
  const Tensor* sumin = conv->GetSuminInput();
  if (sumin == nullptr || sumin->GetElementType() != ELEMENT_TYPE_INT32) return;
  const kernel::SQuantiParam& p = *conv->sq_param;
  const std::string prefix = LayerPrefix(*conv) + "the int32 sumin \"" + sumin->name + "\" has ";
  for (size_t n = 0; n < p.sumin_scale.size(); ++n) {
    if (p.sumin_scale[n] == 1) continue;
    RefuseByRule(SupportRuleId::kSecondGenerationScaledInt32Sumin, prefix, "a sumin_scale of ", p.sumin_scale[n],
                 " for output channel ", n, ", but the second generation adds an int32 sumin unscaled");
  }
  for (size_t n = 0; n < p.sumin_left_shift.size(); ++n) {
    const int8_t shift = p.sumin_left_shift[n];
    if ((shift == -8 || shift == 0 || shift == 8) && shift == p.sumin_left_shift[0]) continue;
    RefuseByRule(SupportRuleId::kSecondGenerationInt32SuminShift, prefix, "a sumin_left_shift of ",
                 static_cast<int>(shift), " for output channel ", n,
                 ", but the second generation shifts an int32 sumin by -8, 0 or 8 bits, by one shift for "
                 "every channel");
  }
}

// The data movements the first generation runs by 1x1 convolutions, poolings, pads and
// concatenations of 8-bit features alone (a transpose by its splits into columns), in a user's
// words; null for the others.
const char* FirstGenerationInt8OnlyMove(uint32_t type) {
  switch (type) {
    case PAD_TENSOR:
      return "a padding";
    case SLICE_FILL:
      return "a slice";
    case TILE:
      return "a tile";
    case SHUFFLE:
      return "a channel shuffle";
    case SCALE_RELU:
      return "a scale ReLU";
    case TRANSPOSE:
      return "a transpose";
    default:
      return nullptr;
  }
}

// A transpose that exchanges H and W and keeps N and C, which the first generation runs by cutting
// its input into rows, reading each row again as a column and joining the columns along W. Its
// slices and joins of 32-bit elements have no layout in common with the blocks a convolution
// writes int32 values in, so such a transpose is refused by name (an exchange with C has a rule
// of its own).
bool ExchangesHeightAndWidthOnly(const Inst& inst) {
  const auto* transpose = dynamic_cast<const TransposeInst*>(&inst);
  if (transpose == nullptr) return false;
  const std::vector<uint32_t>& perm = transpose->GetPerm();
  return perm.size() == 4 && perm[0] == 0 && perm[1] == 2 && perm[2] == 1 && perm[3] == 3;
}

// A slice that keeps fewer channels than its input holds, which the first generation runs as a
// 1 x 1 convolution of 8-bit elements whose weights pick the kept channels (with a spatial slice
// before it where the slice cuts H or W too). No convolution reads 32-bit elements, so a slice
// of them that cuts channels is refused by name.
bool CutsChannels(const Inst& inst) {
  if (inst.GetType() != SLICE_FILL) return false;
  return inst.inputs.at(0)->GetRealDim().c != inst.OutputAt()->GetRealDim().c;
}

// The second generation's elementwise unit reads int4, int8 and int16 elements. The checks of the
// other elementwise kinds refuse other types before the compile; an absolute value has none.
void CheckSecondGenerationAbsoluteValue(const Inst& inst, const std::string& layer) {
  const auto* e = dynamic_cast<const ElementwiseInst*>(&inst);
  if (e == nullptr || e->mode != ElementwiseInst::ABS) return;
  const Tensor& x = *inst.inputs.at(0);
  if (x.GetElementType() != ELEMENT_TYPE_UINT8) return;
  RefuseByRule(SupportRuleId::kSecondGenerationUint8AbsoluteValue, "layer \"", layer,
               "\": an elementwise absolute value of the uint8 feature \"", x.name,
               "\" is not supported on the second generation, whose elementwise unit reads int4, int8 and "
               "int16 elements");
}

// A plain division has no form on either generation: the elementwise units add, subtract,
// multiply and compare, and the second generation divides only scale-quantised features, by
// multiplying with the reciprocal its lookup table gives.
void CheckPlainDivision(const Inst& inst, bool second_generation) {
  const auto* e = dynamic_cast<const ElementwiseInst*>(&inst);
  if (e == nullptr || e->mode != ElementwiseInst::DIV) return;
  RefuseByRule(SupportRuleId::kElementwiseDivision, "layer \"", inst.GetLayerName(),
               "\": an elementwise division is not supported on the ", second_generation ? "second" : "first",
               " generation, whose elementwise unit has no division",
               second_generation ? " (a scale-quantised division multiplies by its reciprocal table)" : "");
}

// The element types of the model as given that no march's lowering takes. A conversion between
// int8 and uint8 reads and writes int8 tensors, the bytes of its unsigned side being read as
// uint8, and the first generation's units and layouts hold no uint8 feature at all.
void CheckElementTypes(const Inst& inst, bool second_generation) {
  const std::string& layer = inst.GetLayerName();
  if (inst.GetType() == CONVERT_BETWEEN_INT8_AND_UINT8) {
    for (const auto& [role, t] : {std::pair{"input", inst.inputs.at(0).get()}, std::pair{"output", inst.OutputAt()}}) {
      if (t->GetElementType() == ELEMENT_TYPE_INT8) continue;
      RefuseByRule(SupportRuleId::kInt8Uint8ConversionTypes, "layer \"", layer,
                   "\": a conversion between int8 and uint8 takes an int8 input and "
                   "writes an int8 output, whose bytes are read as uint8, but its ",
                   role, " \"", t->name, "\" is ", GetElementTypeName(t->GetElementType()));
    }
  }
  if (second_generation) {
    CheckSecondGenerationAbsoluteValue(inst, layer);
    return;
  }
  const char* const moved_16bit = FirstGenerationInt8OnlyMove(inst.GetType());
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) {
    const Tensor* t = inst.GetInputOutput(i);
    if (t == nullptr || t->GetTensorType() != kTensorFeature) continue;
    if (t->GetElementType() == ELEMENT_TYPE_UINT8) {
      RefuseByRule(SupportRuleId::kFirstGenerationUint8Feature, "layer \"", layer, "\": the uint8 feature \"", t->name,
                   "\" is not supported on the first generation, whose units read and write signed features");
    }
    if (moved_16bit != nullptr && t->GetElementByteSize() == 2) {
      RefuseByRule(SupportRuleId::kFirstGenerationSixteenBitMove, "layer \"", layer, "\": ", moved_16bit, " of the ",
                   GetElementTypeName(t->GetElementType()), " feature \"", t->name,
                   "\" is not supported on the first generation, which runs it on 8-bit elements only");
    }
    if (inst.GetType() == PAD_TENSOR && t->GetElementByteSize() == 4) {
      RefuseByRule(SupportRuleId::kFirstGenerationThirtyTwoBitPad, "layer \"", layer, "\": a padding of the ",
                   GetElementTypeName(t->GetElementType()), " feature \"", t->name,
                   "\" is not supported on the first generation, which pads 8-bit elements only");
    }
    const auto* slice = dynamic_cast<const SliceFillInst*>(&inst);
    if (slice != nullptr && t->GetElementBitSize() == 32 && slice->step_.c != -1 && slice->step_.c != 1) {
      RefuseByRule(SupportRuleId::kFirstGenerationThirtyTwoBitChannelSlice, "layer \"", layer,
                   "\": a slice in steps of ", slice->step_.c, " over C of the ",
                   GetElementTypeName(t->GetElementType()), " feature \"", t->name,
                   "\" is not supported on the first generation, which slices 32-bit elements in whole blocks of 8 "
                   "channels");
    }
    if (ExchangesHeightAndWidthOnly(inst) && t->GetElementBitSize() == 32) {
      RefuseByRule(SupportRuleId::kFirstGenerationThirtyTwoBitTranspose, "layer \"", layer, "\": a transpose of the ",
                   GetElementTypeName(t->GetElementType()), " feature \"", t->name,
                   "\" that exchanges H and W is not supported on the first generation, which cuts it into rows and "
                   "joins them as columns of 8-bit elements only");
    }
    if (t == inst.inputs.at(0).get() && CutsChannels(inst) && t->GetElementBitSize() == 32) {
      RefuseByRule(SupportRuleId::kFirstGenerationThirtyTwoBitChannelSlice, "layer \"", layer, "\": a slice of the ",
                   GetElementTypeName(t->GetElementType()), " feature \"", t->name, "\" that keeps ",
                   inst.OutputAt()->GetRealDim().c, " of its ", t->GetRealDim().c,
                   " channels is not supported on the first generation, which picks channels by a 1 x 1 convolution "
                   "of 8-bit elements");
    }
  }
}

// The first generation's global average reads int8 values alone. It runs as a copy, a pooling, a
// depthwise or a fully connected convolution, none of which writes int16 values there. Over at
// most 7 x 7 it writes int8 or int32 averages, or by its depthwise convolution the int32 products
// of the sums and the average multiplier, whose real values a float32 output holds; no unit of it
// writes 4-bit or unsigned 16-bit features. Above 7 x 7 the fully connected form's own rules
// refuse every output but int8.
void CheckFirstGenerationGlobalAverageTypes(const Inst& inst) {
  const Tensor& in = *inst.inputs.at(0);
  const Tensor& out = *inst.outputs.at(0);
  if (in.GetElementType() != ELEMENT_TYPE_INT8) {
    RefuseByRule(SupportRuleId::kFirstGenerationGlobalAverageInputType, "layer \"", inst.name,
                 "\": a global average pooling of ", GetElementTypeName(in.GetElementType()), " values (input \"",
                 in.name,
                 "\") is not supported on the first generation, whose global averages read int8 values alone: "
                 "give the input the type int8");
  }
  const uint32_t type = out.GetElementType();
  if (type == ELEMENT_TYPE_INT16) {
    RefuseByRule(SupportRuleId::kFirstGenerationInt16GlobalAverage, "layer \"", inst.name,
                 "\": a global average pooling of int8 values into the int16 output \"", out.name,
                 "\" is not supported on the first generation, whose global average writes no int16 values: give "
                 "the output the type int8 or int32");
  }
  // A scale-quantised average requantises its sum into the output's type: it has no real value
  // of its own to write into float32.
  const bool scaled = dynamic_cast<const PoolingInst&>(inst).sq_param != nullptr;
  if (type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT32 || (type == ELEMENT_TYPE_FLOAT32 && !scaled)) return;
  RequireRealDims(in);
  const T4<uint32_t>& d = in.GetRealDim();
  if (d.h > 7 || d.w > 7) return;
  const std::string name = GetElementTypeName(type);
  RefuseByRule(SupportRuleId::kFirstGenerationGlobalAverageOutputType, "layer \"", inst.name,
               "\": a global average pooling over ", d.h, " x ", d.w, " positions with ", name[0] == 'i' ? "an " : "a ",
               name, " output (\"", out.name,
               "\") is not supported on the first generation, which averages a map of at most 7 x 7 into int8, "
               "int32 or float32 results (a scale-quantised one into int8 or int32): give the output one of those "
               "types (int8 for the average itself)");
}

// The first generation's windowed poolings read and write int8 values; a padded maximum of other
// values would be rewritten into steps that stop on their types without naming the layer. A global
// average's types have rules of their own.
void CheckFirstGenerationPoolingTypes(const Inst& inst) {
  if (inst.IsGlobalPooling()) {
    CheckFirstGenerationGlobalAverageTypes(inst);
    return;
  }
  for (const Tensor* t : {inst.inputs.at(0).get(), inst.outputs.at(0).get()}) {
    const uint32_t type = t->GetElementType();
    if (type == ELEMENT_TYPE_INT8) continue;
    RefuseByRule(SupportRuleId::kFirstGenerationPoolingInt8Only, "layer \"", inst.name, "\": a pooling of ",
                 GetElementTypeName(type),
                 " values is not supported on the first generation, whose poolings read and write int8 "
                 "values only");
  }
}

// The first generation's heat map copies each window element into a channel of its own by a
// convolution, whose padding holds zeros: the border value a boundary padding repeats is not
// there to be found.
void CheckFirstGenerationHeatMapPadding(const Inst& inst) {
  const auto* pooling = dynamic_cast<const PoolingInst*>(&inst);
  if (pooling == nullptr || !pooling->pooling_flag_b_ || pooling->pooling_option_a_ != 1) return;
  if (pooling->padding[0] == 0 && pooling->padding[1] == 0) return;
  RefuseByRule(SupportRuleId::kFirstGenerationHeatMapBoundaryPadding, LayerPrefix(inst), "the boundary padding (",
               pooling->padding[0], ", ", pooling->padding[1],
               ") is not supported, as a heat-map max pooling pads with zeros on the first generation (give the "
               "constant padding, or no padding)");
}

// The first generation's run time samples a box with zeros or the border beyond the map; it has
// no nearest padding.
void CheckFirstGenerationRoiAlignPadding(const Inst& inst) {
  const auto* align = dynamic_cast<const RoiAlignInst*>(&inst);
  constexpr int32_t kNearestPadding = 2;
  if (align == nullptr || align->attr_.padding_mode != kNearestPadding) return;
  RefuseByRule(SupportRuleId::kFirstGenerationRoiAlignNearestPadding, LayerPrefix(inst),
               "Unsupported padding mode. Nearest padding mode is not supported in this march.");
}

// The first generation's run time resizes each box to a grid of the output's size doubled for each
// pooling pass, and the resize writes at most 2048 columns (its width field holds 11 bits); the
// pooling passes then halve the grid to the output. A pass count chosen per box (num_pooling -1)
// is bounded by max_num_pooling where that is set; otherwise only the output itself is known.
void CheckFirstGenerationRoiAlignGrid(const Inst& inst) {
  const auto* align = dynamic_cast<const RoiAlignInst*>(&inst);
  if (align == nullptr) return;
  const RoiAlignAttr& a = align->attr_;
  const int32_t passes = a.num_pooling >= 0 ? a.num_pooling : std::max(a.max_num_pooling, 0);
  constexpr int64_t kWidestGrid = 2048;
  const int64_t width = a.output_shape[1];
  if (passes > 30 || (width << passes) > kWidestGrid) {
    RefuseByRule(SupportRuleId::kFirstGenerationRoiAlignGridWidth, LayerPrefix(inst), "a ROI align into ", width,
                 " columns after ", passes,
                 " pooling passes is not supported on the first generation, which resizes each box to a grid of at "
                 "most 2048 columns before its passes halve it: the output may be at most ",
                 kWidestGrid >> std::min(passes, 11), " wide");
  }
}

// The run time prepares the boxes of a ROI align from int16 corners in quarter pixels whatever
// the list's element type; only an FPN ROI resize takes boxes of other forms, from code generated
// at run time. A list of float32 elements, or one of other integers that no post-process writes,
// would be read as the bytes of int16 corners. The box list a detection or R-CNN post-process
// writes holds such corners whatever integer type a front end gives it (a GraphDef's is int32).
void CheckRoiAlignBoxType(const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts) {
  const auto* align = dynamic_cast<const RoiAlignInst*>(&inst);
  if (align == nullptr) return;
  const std::shared_ptr<Tensor>& list = inst.inputs.back();
  const Tensor& boxes = *list;
  if (align->attr_.is_fpn_roiresize != 0) {
    // The float mode of an FPN ROI resize reads its list in entries of four floats, however wide
    // the list's rows are.
    if (boxes.GetElementType() != ELEMENT_TYPE_FLOAT32) return;
    RequireRealDims(boxes);
    const uint32_t row = boxes.GetRealDim().c;
    if (row == 4) return;
    RefuseByRule(SupportRuleId::kFpnResizeFloatBoxRows, LayerPrefix(inst),
                 "an FPN ROI resize of float32 boxes in rows of ", row,
                 " values is not supported: its run time reads the box list in entries of 4 floats");
    return;
  }
  if (boxes.GetElementType() == ELEMENT_TYPE_INT16) return;
  const bool post_processed = std::any_of(insts.begin(), insts.end(), [&](const std::shared_ptr<Inst>& definer) {
    return (definer->GetType() == DETECTION_POST_PROCESS || definer->GetType() == RCNN_POST_PROCESS) &&
           std::find(definer->outputs.begin(), definer->outputs.end(), list) != definer->outputs.end();
  });
  if (post_processed && boxes.GetElementType() != ELEMENT_TYPE_FLOAT32) return;
  RefuseByRule(SupportRuleId::kRoiAlignBoxType, LayerPrefix(inst), "a box list \"", boxes.name, "\" of ",
               GetElementTypeName(boxes.GetElementType()),
               " elements is not supported: ROIAlign reads each box as four int16 corners in quarter pixels");
}

// The first generation's run time prepares each box of an FPN ROI resize from int16 corners (the
// legacy form) into a step of step_shift fraction bits in 32 bits, which the resize then takes at
// its own 8: another box form has no preparation there, and more than 16 bits (or a negative
// count, stored as a byte above 127) overflow the step of a box on a map of thousands of pixels.
// The light interpolation and the 8 fraction bits of the resize are the march's whatever the
// layer asks, so neither is refused.
void CheckFirstGenerationFpnResize(const Inst& inst) {
  const auto* align = dynamic_cast<const RoiAlignInst*>(&inst);
  if (align == nullptr || align->attr_.is_fpn_roiresize == 0) return;
  const RoiAlignAttr& a = align->attr_;
  if ((a.roi_flags & RoiAlignAttr::kLegacyRoi) == 0) {
    RefuseByRule(SupportRuleId::kFirstGenerationFpnResizeLegacyRoi, LayerPrefix(inst),
                 "an FPN ROI resize of boxes not in the legacy corner form (legacy_roi false) is not supported on the "
                 "first generation: only legacy roi mode is supported on current march (legacy_roi in attribute must "
                 "be True)");
  }
  constexpr uint8_t kMostStepBits = 16;
  if (a.step_shift > kMostStepBits) {
    RefuseByRule(SupportRuleId::kFirstGenerationFpnResizeStepShift, LayerPrefix(inst),
                 "an FPN ROI resize at step_shift ", int32_t{static_cast<int8_t>(a.step_shift)},
                 " is not supported: the first generation holds 0 to 16 fraction bits in the step of an FPN ROI "
                 "resize");
  }
}

// A global average over a map above 7 x 7 runs on the first generation as one fully connected
// convolution over the whole map, fetched in rows rounded up to whole groups of 8 columns (16 for
// a single row). Its weight holds 8 kernels of 4 channel lanes for every fetched position, in
// blocks of 8 kernels by 32 lanes that span 64 slices, and stays within one slice group's rows:
// 8 positions for each row of a slice. No convolution of the first generation writes or adds a
// wider sum, so the map cannot be averaged in parts without rounding twice.
void CheckFirstGenerationGlobalAverageWindow(const MarchConfig& march, const Inst& inst) {
  const auto* pooling = dynamic_cast<const PoolingInst*>(&inst);
  if (pooling == nullptr || pooling->pooling_mode_ == 0 || !inst.IsGlobalPooling()) return;
  if (inst.outputs.at(0)->GetElementType() != ELEMENT_TYPE_INT8) return;
  const Tensor& x = *inst.inputs.at(0);
  RequireRealDims(x);
  const T4<uint32_t>& d = x.GetRealDim();
  if (d.h <= 7 && d.w <= 7) return;
  const uint32_t row = LargeGapFetchWidth(d.h, d.w);
  const uint64_t fetched = uint64_t{d.h} * row;
  const uint64_t limit = uint64_t{8} * march.slice_height;
  if (fetched > limit) {
    RefuseByRule(SupportRuleId::kFirstGenerationGlobalAverageWindow, "layer \"", inst.GetLayerName(),
                 "\": a global average pooling over ", d.h, " x ", d.w, " positions is not supported on ",
                 MarchDisplayName(march.march),
                 ", which averages a map above 7 x 7 in one fully connected convolution of at most ", limit,
                 " positions, its rows rounded up to whole groups of 8 columns; the map has ", fetched);
  }
  // The one fetch of the map gives its width in groups of 8 columns in a field of 9 bits.
  constexpr uint32_t kMostFetchedColumns = 511 * 8;
  if (row > kMostFetchedColumns) {
    RefuseByRule(SupportRuleId::kFirstGenerationGlobalAverageRowWidth, "layer \"", inst.GetLayerName(),
                 "\": a global average pooling over ", d.h, " x ", d.w, " positions is not supported on ",
                 MarchDisplayName(march.march), ", which averages a map above 7 x 7 by a convolution that ",
                 "reads the map in rows of at most ", kMostFetchedColumns,
                 " columns, rounded up to whole groups of 8; the map's rows are ", row);
  }
  // A map of more than 4 channels comes to the fetch through a depthwise 3 x 3 convolution that
  // reorders it into the fetch's 4 channel lanes, and the reordered map's rows are whole groups of
  // 16 columns. The fetch moves each group of 4 channels to the averaging convolution at a channel
  // step of the row's blocks of 8 columns, in a field of 9 bits: at most 511 blocks, so the rows
  // may be at most 4080 columns. The reorder's own tiles are cut to what a convolution reads.
  if (d.c <= 4) return;
  constexpr uint32_t kReorderedRowGroup = 16;
  constexpr uint32_t kMostReorderedColumns = kMostFetchedColumns / kReorderedRowGroup * kReorderedRowGroup;
  const uint32_t reordered = AlignCeil(d.w, uint64_t{kReorderedRowGroup});
  if (reordered <= kMostReorderedColumns) return;
  RefuseByRule(SupportRuleId::kFirstGenerationGlobalAverageChannelRowWidth, "layer \"", inst.GetLayerName(),
               "\": a global average pooling over ", d.h, " x ", d.w, " positions of ", d.c,
               " channels is not supported on ", MarchDisplayName(march.march),
               ", which moves a map of more than 4 channels to its averaging convolution 4 channels at a time, "
               "from rows of at most ",
               kMostReorderedColumns, " columns in whole groups of 16; the map's rows are ", reordered);
}

// The first generation averages a global window by a convolution whose weight holds the
// multiplier of the result shift alone: it has no step that shifts the sum first, and would give
// every average 2^sum_right_shift times too large.
void CheckFirstGenerationSumShift(const Inst& inst) {
  const auto* pooling = dynamic_cast<const PoolingInst*>(&inst);
  if (pooling == nullptr || !inst.IsGlobalPooling() || pooling->pooling_option_b_ == 0) return;
  RefuseByRule(SupportRuleId::kFirstGenerationGlobalAverageSumShift, "layer \"", inst.GetLayerName(),
               "\": a global average pooling with sum_right_shift ", pooling->pooling_option_b_,
               " is not supported on the first generation, whose averaging convolution multiplies the "
               "unshifted sum");
}

// A plain global average multiplies each window sum by the reciprocal of the window scaled by its
// result right shift; a window above 2^shift positions makes that 0 and every output 0, which
// nothing downstream would notice. A scale-quantised average requantises instead, and an int32
// output is the sum itself.
void CheckGlobalAverageMultiplier(const Inst& inst) {
  const auto* pooling = dynamic_cast<const PoolingInst*>(&inst);
  if (pooling == nullptr || pooling->pooling_mode_ == 0 || !inst.IsGlobalPooling()) return;
  if (pooling->sq_param != nullptr || inst.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32) return;
  const Tensor& x = *inst.inputs.at(0);
  RequireRealDims(x);
  const T4<uint32_t>& d = x.GetRealDim();
  const std::string reason = qxir::ZeroAverageMultiplierReason(d.h, d.w, pooling->avg_shift_);
  if (!reason.empty())
    RefuseByRule(SupportRuleId::kGlobalAverageZeroMultiplier, "layer \"", inst.GetLayerName(), "\": ", reason);
}

// The element types a bounded ReLU is computed in: int8 on every march, where a convolution
// rectifies it, and int16 on the second generation, whose element-wise maximum and minimum clip
// it. The first generation has no unit that writes int16 values.
void CheckReluX(const MarchConfig& march, const Inst& inst) {
  const uint32_t type = inst.inputs.at(0)->GetElementType();
  const bool second_generation = IsSecondGenerationMarch(march.march);
  if (type == ELEMENT_TYPE_INT8 || (type == ELEMENT_TYPE_INT16 && second_generation)) return;
  if (type == ELEMENT_TYPE_INT16) {
    RefuseByRule(SupportRuleId::kFirstGenerationInt16Relu, "layer \"", inst.name,
                 "\": an int16 ReLU is not supported on the first generation, which rectifies int8 values "
                 "only");
  }
  RefuseByRule(SupportRuleId::kReluElementType, "layer \"", inst.name, "\": a ReLU of ", GetElementTypeName(type),
               " values is not supported; its input must be int8", second_generation ? " or int16" : "");
}

// The first generation rescales into int8 or int16 values: velna2 by an identity convolution and
// velna by a multiply-add with shifts, neither of which has an int32 rescaled output.
void CheckFirstGenerationRescale(const Inst& inst) {
  if (inst.outputs.at(0)->GetElementType() != ELEMENT_TYPE_INT32) return;
  RefuseByRule(SupportRuleId::kFirstGenerationInt32Rescale, "layer \"", inst.GetLayerName(),
               "\": a rescale into int32 values is not supported on the first generation, which writes "
               "rescaled values as int8 or int16 only");
}

// The fused table's polynomials and mapping shift right by 3, 7, 11 or 15 bits: a two-bit code
// each in the table's last entry.
void CheckFastTableShifts(const std::string& prefix, const lut::LutAttrV31ConvLut& attr) {
  const std::pair<const char*, int32_t> kShifts[] = {{"left_ploy_shift", attr.left_ploy_shift},
                                                     {"mapping_shift", attr.mapping_shift},
                                                     {"right_ploy_shift", attr.right_ploy_shift}};
  for (const auto& [name, shift] : kShifts) {
    if (shift != 3 && shift != 7 && shift != 11 && shift != 15) {
      RefuseByRule(SupportRuleId::kLutFastShifts, prefix, "a fast lookup table (LutFast) with ", name, " ", shift,
                   " is not supported: its shifts are 3, 7, 11 or 15");
    }
  }
}

// The element types a table's form serves, and what the range check passes at once: a table given
// in the hardware's own form (a Lut2 or LutFast layer's, or one a lowering built) needs the table
// unit as much as a table built from piecewise parameters; and the fast table is the convolution
// unit's. Once the tables are built
// (the table is the last input), a fast table that was not fused into the convolution writing its
// input has no unit to run it, since the element-wise unit looks up byte tables for int8 values
// and zoned tables for int16 values alone.
void CheckLutUnit(const MarchConfig& march, const Inst& inst) {
  const auto* lut = dynamic_cast<const LutInst*>(&inst);
  if (lut == nullptr) QXDK_INTERNAL_ERROR();
  const std::string prefix = LayerPrefix(inst);
  const uint32_t in = inst.inputs.at(0)->GetElementType();
  const uint32_t out = inst.outputs.at(0)->GetElementType();
  const std::string types = std::string(GetElementTypeName(in)) + " to " + GetElementTypeName(out);
  if (lut->lut_attr == nullptr) {
    // The piecewise parameters are evaluated at compile time for every int8 value into a byte
    // table; the zoned int16 tables cannot hold them exactly.
    if (SupportsLut(march) && (in != ELEMENT_TYPE_INT8 || out != ELEMENT_TYPE_INT8)) {
      RefuseByRule(SupportRuleId::kLutPiecewiseTypes, prefix,
                   "a lookup table given by its piecewise parameters is built for int8 values into int8 "
                   "values alone, not ",
                   types, " (a Lut2 layer describes a table of int16 values)");
    }
    return;
  }
  if (!SupportsLut(march))
    RefuseByRule(SupportRuleId::kLutUnsupported, prefix, "This architecture does not support Lut operator");
  switch (lut->lut_attr->GetKind()) {
    case lut::LutAttrV31ConvLut::kKind:
      if (inst.IsLastInputEncoded()) {
        RefuseByRule(SupportRuleId::kLutFastNotFused, prefix,
                     "a fast lookup table (LutFast) runs only fused into the convolution that writes its "
                     "input, and its input is not the int16 output of a convolution");
      }
      CheckFastTableShifts(prefix, static_cast<const lut::LutAttrV31ConvLut&>(*lut->lut_attr));
      break;
    case lut::LutAttrV31ForInt16::kKind:
      if (in != ELEMENT_TYPE_INT16 || (out != ELEMENT_TYPE_INT8 && out != ELEMENT_TYPE_INT16)) {
        RefuseByRule(SupportRuleId::kZonedLutTypes, prefix,
                     "a zoned table (Lut2) looks int16 values up into int8 or int16 values, not ", types);
      }
      break;
    case lut::LutAttrV31ForInt8::kKind:
      if (in != ELEMENT_TYPE_INT8 || out != ELEMENT_TYPE_INT8) {
        RefuseByRule(SupportRuleId::kByteLutTypes, prefix, "a byte table looks int8 values up into int8 values, not ",
                     types);
      }
      break;
    default:
      break;
  }
}

// velna2 rounds a scale-quantised product with a constant weight through its convolution; its
// matrix multiply, which a product with a feature or a literal feature runs on, truncates the
// shifts of a scaled product.
void CheckVelna2RoundingProduct(const Inst& inst) {
  const auto* product = dynamic_cast<const GemmInst*>(&inst);
  if (product == nullptr) return;
  const GemmInst& gemm = *product;
  if (gemm.sq_param == nullptr || !gemm.gemm_flag_ || gemm.inputs.size() != 2) return;
  if (!gemm.inputs[0]->IsFeature() || !gemm.inputs[1]->IsFeature()) return;
  const kernel::SQuantiParam& p = *gemm.sq_param;
  const bool shifted =
      !p.output_scale.empty() || !p.accu_right_shift.empty() ||
      std::any_of(p.output_right_shift.begin(), p.output_right_shift.end(), [](int8_t shift) { return shift != 0; });
  if (!shifted) return;
  RefuseByRule(SupportRuleId::kVelna2RoundingScaledMatrixProduct, "layer \"", gemm.GetLayerName(),
               "\": a scale-quantised matrix product that rounds is not supported on velna2, whose "
               "matrix multiply truncates the shifts of a scaled product");
}

// What a layer of 16-bit maps is, for the layers the first generation's compile has no 16-bit form
// for and that CheckElementTypes does not already refuse: it makes them of convolutions and
// poolings, whose features and outputs are 8-bit, and of moves of the 8-bit blocks of a map, so a
// 16-bit form would end in a convolution of a 16-bit feature or in a layout with no block for it.
const char* FirstGenerationSixteenBitLayer(const Inst& inst) {
  switch (inst.GetType()) {
    case RESHAPE:
      return "a reshape";
    case ROLL:
      return "a roll";
    case MEAN:
      return "a mean";
    case COMPOSITE: {
      const auto* composite = dynamic_cast<const CompositeInst*>(&inst);
      return composite != nullptr && composite->mode == kCompositeNearestUpsample ? "a nearest upsampling" : nullptr;
    }
    default:
      return nullptr;
  }
}

void CheckFirstGenerationSixteenBitMaps(const Inst& inst) {
  const char* layer = FirstGenerationSixteenBitLayer(inst);
  if (layer == nullptr) return;
  for (const Tensor* t : {inst.inputs.at(0).get(), inst.outputs.at(0).get()}) {
    if (t->GetElementType() == ELEMENT_TYPE_INT16) {
      RefuseByRule(SupportRuleId::kFirstGenerationSixteenBitMaps, LayerPrefix(inst), layer,
                   " of int16 elements is not supported on the first generation");
    }
  }
}

// The first generation unfolds the channels of each position into a 2 x 2 block by fetching four
// channel slices of the input into the rows and columns of the output, and its layout moves the
// channels of a position in groups of 4: the output must have a multiple of 4 channels, and the
// block must be 2 x 2. The interleaved order is the same unfold after a convolution that permutes
// the channels.
void CheckFirstGenerationDepthToSpace(const Inst& inst) {
  const auto* reshape = dynamic_cast<const ReshapeInst*>(&inst);
  if (reshape == nullptr) return;
  constexpr int32_t kConsecutive = 2;
  constexpr int32_t kInterleaved = 4;
  if (reshape->reshape_mode_ != kConsecutive && reshape->reshape_mode_ != kInterleaved) return;
  const Tensor& out = *inst.outputs.at(0);
  RequireRealDims(out);
  const uint32_t channels = out.GetRealDim().c;
  if (reshape->factor_h_ != 2 || reshape->factor_w_ != 2) {
    RefuseByRule(SupportRuleId::kFirstGenerationReshapeBlocks, LayerPrefix(inst),
                 "a reshape from channels into blocks of ", reshape->factor_h_, " x ", reshape->factor_w_,
                 " is not supported on the first generation, which unfolds channels into 2 x 2 blocks only");
  }
  if (channels % 4 != 0) {
    RefuseByRule(SupportRuleId::kFirstGenerationReshapeBlockChannels, LayerPrefix(inst),
                 "a reshape from channels into 2 x 2 blocks with ", channels,
                 " output channels is not supported on the first generation, which moves the channels of "
                 "each position in groups of 4: the output channel count must be a multiple of 4");
  }
}

// The first generation has no lowering of a reshape that cuts a map into square windows stacked
// along the batch, or puts such windows back together: its reshapes move data between the
// channels and the positions of one map.
void CheckFirstGenerationReshapeWindows(const Inst& inst) {
  const auto* reshape = dynamic_cast<const ReshapeInst*>(&inst);
  if (reshape == nullptr) return;
  constexpr int32_t kWindowPartition = 11;
  constexpr int32_t kWindowReverse = 12;
  if (reshape->reshape_mode_ != kWindowPartition && reshape->reshape_mode_ != kWindowReverse) return;
  RefuseByRule(SupportRuleId::kFirstGenerationReshapeWindows, LayerPrefix(inst), "a reshape of mode ",
               reshape->reshape_mode_ == kWindowPartition ? "window_partition" : "window_reverse",
               " is not supported on the first generation, which has no reshape between windows and batches");
}

// A reinterpretation in NHWC order, a reshape's or a View layer's, with its input and output:
// "a reshape" or "a view", or none for any other instruction.
const char* ReinterpretationKind(const Inst& inst) {
  constexpr int32_t kReshapeReinterpret = 9;  // NHWC_REINTERPRET_CAST
  constexpr int32_t kViewReinterpret = 7;     // a View layer's reinterpretation in NHWC order
  if (inst.inputs.size() != 1 || inst.outputs.size() != 1) return nullptr;
  if (const auto* reshape = dynamic_cast<const ReshapeInst*>(&inst)) {
    return reshape->reshape_mode_ == kReshapeReinterpret ? "a reshape" : nullptr;
  }
  if (const auto* view = dynamic_cast<const ChangeViewInst*>(&inst)) {
    return view->change_kind == kViewReinterpret ? "a view" : nullptr;
  }
  return nullptr;
}

// The channel counts per position of a reinterpretation's input and output.
std::pair<uint32_t, uint32_t> ReinterpretedChannels(const Inst& inst) {
  RequireRealDims(*inst.inputs[0]);
  RequireRealDims(*inst.outputs[0]);
  return {inst.inputs[0]->GetRealDim().c, inst.outputs[0]->GetRealDim().c};
}

// The first generation reinterprets a map in place: the output reads the input's memory, which
// holds the channels of each position in groups of 32, under the output's dims. The elements keep
// their order where the channel count stays or where both counts fill whole groups of 32. Those
// groups are of 8-bit elements: the layout of 32-bit elements has no reinterpretation in place.
void CheckFirstGenerationReinterpretation(const Inst& inst) {
  const char* what = ReinterpretationKind(inst);
  if (what == nullptr) return;
  const auto [from, to] = ReinterpretedChannels(inst);
  if (from != to && (from % 32 != 0 || to % 32 != 0)) {
    RefuseByRule(SupportRuleId::kFirstGenerationReshapeRegroup, LayerPrefix(inst), what, " that regroups ", from,
                 " channels per position into ", to,
                 " is not supported on the first generation, which reinterprets memory holding the channels "
                 "of each position in groups of 32: the channel count must stay the same or both counts must "
                 "be multiples of 32");
  }
  const Tensor& in = *inst.inputs[0];
  if (in.GetElementBitSize() == 32) {
    RefuseByRule(SupportRuleId::kFirstGenerationThirtyTwoBitReinterpretation, LayerPrefix(inst), what, " of the ",
                 GetElementTypeName(in.GetElementType()), " feature \"", in.name,
                 "\" is not supported on the first generation, which reinterprets the memory of 8-bit elements only");
  }
}

// The first generation runs every reinterpretation as a layer of its own in DDR, and a move joins
// two such layers in a row; that move copies blocked layouts only, not the layout of 32 channels
// per position that a reinterpretation reads and writes.
void CheckFirstGenerationChainedReinterpretation(const Inst& inst, const std::vector<std::shared_ptr<Inst>>& insts) {
  const char* what = ReinterpretationKind(inst);
  if (what == nullptr) return;
  for (const auto& other : insts) {
    if (other.get() == &inst || ReinterpretationKind(*other) == nullptr) continue;
    if (other->outputs[0] != inst.inputs[0]) continue;
    RefuseByRule(SupportRuleId::kFirstGenerationChainedReinterpretation, LayerPrefix(inst), what,
                 " that reinterprets the output of ", ReinterpretationKind(*other), " (layer \"", other->GetLayerName(),
                 "\") is not supported on the first generation, which runs each reinterpretation as a "
                 "layer of its own and cannot copy the data of one into the other");
  }
}

// The second generation regroups the channels of a reinterpretation through views of whole
// positions, each described with the channel extent of its input or its output, and a tensor
// description holds at most as many channels as an instruction reads.
void CheckSecondGenerationReinterpretation(const MarchConfig& march, const Inst& inst) {
  const char* what = ReinterpretationKind(inst);
  if (what == nullptr) return;
  const auto [from, to] = ReinterpretedChannels(inst);
  const uint32_t most = MaxInputDims(march).c;
  if (from == to || std::max(from, to) <= most) return;
  RefuseByRule(SupportRuleId::kSecondGenerationReshapeRegroup, LayerPrefix(inst), what, " that regroups ", from,
               " channels per position into ", to,
               " is not supported on the second generation, whose views regroup at most ", most,
               " channels per position");
}

// The first generation dilates a one-channel image whose height is a multiple of 4 as four
// overlapping bands stacked as channels, and reads the pooled bands back as one channel in rows of
// 32 columns, a layout it converts into no other, so no layer reads it. Nor does a model output
// take it in any layout: the pooled bands are a tensor of their own that the reinterpretation
// places in the output's region, and they carry no output index of their own to be stored under.
void CheckFirstGenerationBandedDilation(const CompilerOptions& options, const Inst& inst,
                                        const std::vector<std::shared_ptr<Inst>>& insts) {
  if (inst.inputs.size() != 1 || inst.outputs.size() != 1) return;
  const Tensor& in = *inst.inputs[0];
  RequireRealDims(in);
  const T4<uint32_t>& d = in.GetRealDim();
  if (d.c != 1 || d.h % 4 != 0) return;
  const std::shared_ptr<Tensor>& out = inst.outputs[0];
  for (const auto& reader : insts) {
    if (std::find(reader->inputs.begin(), reader->inputs.end(), out) == reader->inputs.end()) continue;
    RefuseByRule(SupportRuleId::kFirstGenerationBandedDilationReader, LayerPrefix(inst),
                 "a dilation of a one-channel image of ", d.h, " rows read by the layer \"", reader->GetLayerName(),
                 "\" is not supported on the first generation, which leaves the dilation of a one-channel "
                 "image whose height is a multiple of 4 in a layout no layer reads");
  }
  if (!out->IsModelOutput()) return;
  const int32_t index = out->GetOutputIndex();
  const std::vector<uint32_t>& modes = options.output_native_mode;
  const bool known = index >= 0 && static_cast<size_t>(index) < modes.size();
  const uint32_t mode = known ? modes[static_cast<size_t>(index)] : modes.empty() ? NHWC : modes[0];
  const char* layout = mode == NCHW ? "NCHW" : mode == ANY ? "TNX_RAW" : "NHWC";
  RefuseByRule(SupportRuleId::kFirstGenerationBandedDilationOutput, LayerPrefix(inst),
               "a dilation of a one-channel image of ", d.h, " rows into a model output in the ", layout,
               " layout is not supported on the first generation, which leaves the dilation of a "
               "one-channel image whose height is a multiple of 4 in pooled bands it stores into no "
               "model output");
}

// The second generation lowers a mean of int16 elements to its channel sum, which keeps 16 bits of
// the sum by shifting it right by the bit length of count - 1, and a multiplication: the dropped
// bits leave the quotient exact for every int16 sum only where the count is a power of two, and no
// unit of the second generation multiplies a wider sum. Into int16 the mean lowering builds that
// approximation and warns with its largest error; into int8 the channel sum of int16 elements
// keeps too few of their bits, and the mean is refused. A scale-quantised mean is its record
// applied to the sum, which a convolution gives as the layer defines it.
void CheckSecondGenerationSixteenBitMean(const Inst& inst) {
  const auto* mean = dynamic_cast<const MeanInst*>(&inst);
  if (mean == nullptr || mean->sq_param != nullptr || mean->inputs.size() != 1 || mean->outputs.size() != 1) return;
  const Tensor& in = *mean->inputs[0];
  if (in.GetElementType() != ELEMENT_TYPE_INT16 || mean->outputs[0]->GetElementType() == ELEMENT_TYPE_INT16) return;
  if (mean->axis_ < 0 || mean->axis_ > 3) return;
  RequireRealDims(in);
  const T4<uint32_t> d = in.GetRealDim();
  const uint32_t count = std::array<uint32_t, 4>{d.n, d.h, d.w, d.c}[static_cast<size_t>(mean->axis_)];
  if ((count & (count - 1)) == 0) return;
  const char* const axes[] = {"N", "H", "W", "C"};
  const Inst& layer = mean->original_inst != nullptr ? *mean->original_inst : inst;
  RefuseByRule(SupportRuleId::kSecondGenerationInt16MeanPowerOfTwo, "layer \"", layer.name, "\": an int16 mean of ",
               count, " entries (over ", axes[mean->axis_],
               ") is not supported on the second generation: its channel sum keeps 16 bits of the sum, ",
               "which divide every int16 sum exactly only by a power of two");
}

// The first generation computes a mean as convolutions of byte weights: their features are 8-bit,
// and their post-process applies no output scale to an int32 output (velna2's scale-quantised
// record included). A mean of an int32 input or into an int32 output has no form there on any
// axis.
void CheckFirstGenerationMeanTypes(const Inst& inst) {
  const auto* mean = dynamic_cast<const MeanInst*>(&inst);
  if (mean == nullptr || mean->inputs.size() != 1 || mean->outputs.size() != 1) return;
  const Tensor& in = *mean->inputs[0];
  const Tensor& out = *mean->outputs[0];
  const Tensor* refused = nullptr;
  const char* role = nullptr;
  if (in.GetElementType() == ELEMENT_TYPE_INT32) {
    refused = &in;
    role = "input";
  } else if (out.GetElementType() == ELEMENT_TYPE_INT32) {
    refused = &out;
    role = "output";
  }
  if (refused == nullptr) return;
  RefuseByRule(SupportRuleId::kFirstGenerationMeanInt32, LayerPrefix(inst), role, " \"", refused->name,
               "\" of type int32: a mean of int32 elements is not supported on the first generation, whose ",
               "convolutions that compute a mean read 8-bit features and apply no output scale to an int32 output");
}

// The first generation computes a maximum or minimum as a chain of 1x1 convolutions with sum-in,
// two for each input after the first: every input has the output's dims, nothing is broadcast,
// and its elements are 8-bit, as the convolutions' features must be (no int16 or int32 input).
void CheckFirstGenerationMinMax(const Inst& inst) {
  const Tensor& out = *inst.outputs.at(0);
  RequireRealDims(out);
  for (const auto& input : inst.inputs) {
    RequireRealDims(*input);
    if (input->GetElementType() == ELEMENT_TYPE_INT16) {
      RefuseByRule(SupportRuleId::kFirstGenerationMinMaxInt16, LayerPrefix(inst),
                   "a maximum or minimum of int16 inputs is not supported on the first ", "generation");
    }
    if (input->GetElementType() == ELEMENT_TYPE_INT32) {
      RefuseByRule(SupportRuleId::kFirstGenerationMinMaxInt32, LayerPrefix(inst), "input \"", input->name,
                   "\": a maximum or minimum of int32 inputs is not supported on the first generation, whose 1x1 ",
                   "convolutions that compute it read 8-bit features only");
    }
    if (input->GetRealDim() != out.GetRealDim()) {
      RefuseByRule(SupportRuleId::kFirstGenerationMinMaxBroadcast, LayerPrefix(inst), "input \"", input->name,
                   "\" of shape ", input->GetRealDim().ToShapeString(), " would be broadcast to the output's ",
                   out.GetRealDim().ToShapeString(),
                   ", but a maximum or minimum on the first generation takes inputs of the output's shape");
    }
  }
}

// The second generation's element-wise unit takes the maximum or minimum of two inputs of one
// element type, which no pass converts one of them to.
void CheckSecondGenerationMinMaxTypes(const Inst& inst) {
  const Tensor& first = *inst.inputs.at(0);
  for (const auto& input : inst.inputs) {
    if (input->GetElementType() == first.GetElementType()) continue;
    RefuseByRule(SupportRuleId::kSecondGenerationMinMaxMixedTypes, LayerPrefix(inst), "a maximum or minimum of the ",
                 GetElementTypeName(first.GetElementType()), " input \"", first.name, "\" and the ",
                 GetElementTypeName(input->GetElementType()), " input \"", input->name,
                 "\" is not supported on the second generation, whose element-wise unit compares inputs of one "
                 "element type");
  }
}

// The first generation adds, subtracts and multiplies on its elementwise unit, as a convolution or
// as the CPU multiply-add, and each of them writes int8 or int16 values: an int32 result has no form.
// A scale-quantised product by a factor per channel runs as a depthwise convolution, which writes
// int8 outputs only.
void CheckFirstGenerationElementwiseOutput(const Inst& inst) {
  const auto* e = dynamic_cast<const ElementwiseInst*>(&inst);
  if (e == nullptr) return;
  const char* what = nullptr;
  switch (e->mode) {
    case ElementwiseInst::ADD:
      what = "an elementwise addition";
      break;
    case ElementwiseInst::SUB:
      what = "an elementwise subtraction";
      break;
    case ElementwiseInst::MUL:
      what = "an elementwise multiplication";
      break;
    case ElementwiseInst::S_MUL:
      what = "an elementwise scale-quantised multiplication";
      break;
    default:
      return;
  }
  const Tensor& out = *inst.outputs.at(0);
  if (out.GetElementType() != ELEMENT_TYPE_INT32) return;
  const Inst& layer = inst.original_inst != nullptr ? *inst.original_inst : inst;
  RefuseByRule(SupportRuleId::kFirstGenerationInt32Elementwise, "layer \"", layer.name, "\": ", what,
               " writing the int32 output \"", out.name,
               "\" is not supported on the first generation, whose elementwise unit and CPU multiply-add "
               "write int8 or int16 values");
}

// The additions, subtractions and multiplications of the first generation read their operands on
// the elementwise unit, the CPU multiply-add or a convolution, which take int4, int8 and int16
// operands only: an int32, unsigned or float32 operand has no form, a feature map, a constant of one
// element or a constant of one value per channel alike.
void CheckFirstGenerationElementwiseOperands(const Inst& inst) {
  const auto* e = dynamic_cast<const ElementwiseInst*>(&inst);
  if (e == nullptr) return;
  switch (e->mode) {
    case ElementwiseInst::ADD:
    case ElementwiseInst::SUB:
    case ElementwiseInst::MUL:
    case ElementwiseInst::S_ADD:
    case ElementwiseInst::S_SUB:
    case ElementwiseInst::S_MUL:
      break;
    default:
      return;
  }
  const size_t operands = std::min(inst.inputs.size(), static_cast<size_t>(e->GetOperandNumber()));
  for (size_t k = 0; k < operands; ++k) {
    const Tensor& operand = *inst.inputs[k];
    const uint32_t type = operand.GetElementType();
    if (type == ELEMENT_TYPE_INT4 || type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT16) continue;
    const Inst& layer = inst.original_inst != nullptr ? *inst.original_inst : inst;
    RefuseByRule(SupportRuleId::kFirstGenerationElementwiseInputTypes, "layer \"", layer.name,
                 "\": unsupport element-wise input types: the ", GetElementTypeName(type), " operand \"", operand.name,
                 "\" is not supported on the first generation, whose elementwise unit and CPU multiply-add read "
                 "int4, int8 and int16 operands");
  }
}

// The first generation multiplies matrices as a 1x1 convolution, with the second operand as its
// weight when it is a literal and copied into the weight arrangement when it is a feature; the
// convolution writes int8 or int32 values, so a product of any other output type has no form.
void CheckFirstGenerationProductOutput(const Inst& inst) {
  if (inst.GetType() != GEMM) return;
  const Tensor& out = *inst.outputs.at(0);
  const uint32_t type = out.GetElementType();
  if (type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT32) return;
  RefuseByRule(SupportRuleId::kFirstGenerationMatrixMultiplicationOutput, "layer \"", inst.GetLayerName(),
               "\": a matrix multiplication writing the ", GetElementTypeName(type), " output \"", out.name,
               "\" is not supported on the first generation, which multiplies matrices as a 1x1 "
               "convolution writing int8 or int32 values");
}

// The first generation's matrix products run on its convolution unit, whose operands are 8-bit:
// the compile stops on a product of an int16 operand once it lowers the products, so the model as
// given is refused here, in the same words, with the layer named.
void CheckFirstGenerationSixteenBitProduct(const MarchConfig& march, const Inst& inst) {
  if (inst.GetType() != GEMM || inst.inputs.size() < 2) return;
  if (inst.inputs[0]->GetElementType() != ELEMENT_TYPE_INT16 &&
      inst.inputs[1]->GetElementType() != ELEMENT_TYPE_INT16) {
    return;
  }
  RefuseByRule(SupportRuleId::kFirstGenerationSixteenBitGemm, "layer \"", inst.GetLayerName(),
               "\": 16bit gemm is not supported on ", MarchDisplayName(march.march));
}

// The products are brought into the form of an untransposed A and a transposed B; an operand that
// a feature gives is transposed at run time by a product with a unit matrix, which the first
// generation runs on at most 2048 channels. A literal is transposed by the compile.
void CheckFirstGenerationTransposedOperands(const Inst& inst) {
  const auto* gemm = dynamic_cast<const GemmInst*>(&inst);
  if (gemm == nullptr || inst.GetType() != GEMM || inst.inputs.size() < 2) return;
  const auto refuse_wide = [&](const Tensor& m, const char* which) {
    const int32_t kind = m.GetTensorType();
    if (kind == kTensorLiteral || kind == kTensorLiteralFeature) return;
    RequireRealDims(m);
    if (m.GetRealDim().c <= kMaxUnitMatrixTransposeChannels) return;
    RefuseByRule(SupportRuleId::kMatrixTransposeChannels, "layer \"", inst.GetLayerName(), "\": matmul input ", which,
                 " need transpose, but channel greater than ", kMaxUnitMatrixTransposeChannels);
  };
  const Tensor& a = *inst.inputs[0];
  const Tensor& b = *inst.inputs[1];
  if (gemm->transpose_a_) refuse_wide(a, "a");
  // Aᵀ x A transposes A once, which gives B's transposed form too.
  if (!gemm->transpose_b_ && !(gemm->transpose_a_ && &a == &b)) refuse_wide(b, "b");
}

// Every product runs as a 1x1 convolution that reads a row of A as its input channels, which the
// convolution unit counts in at most 512 groups of 4; no pass splits a sum into several
// convolutions, so a longer row is refused before the compile gives the unit its field.
void CheckFirstGenerationMatrixInnerSize(const Inst& inst) {
  const auto* gemm = dynamic_cast<const GemmInst*>(&inst);
  if (gemm == nullptr || inst.GetType() != GEMM || inst.inputs.empty()) return;
  const Tensor& a = *inst.inputs[0];
  RequireRealDims(a);
  const uint32_t inner = gemm->transpose_a_ ? a.GetRealDim().w : a.GetRealDim().c;
  if (inner <= kMaxMatrixInnerSize) return;
  RefuseByRule(SupportRuleId::kFirstGenerationMatrixInnerSize, "layer \"", inst.GetLayerName(),
               "\": a matrix multiplication of rows of ", inner,
               " values is not supported on the first generation, which multiplies matrices as a 1x1 convolution "
               "of at most ",
               kMaxMatrixInnerSize, " input channels");
}

// The first generation multiplies a feature map by an operand of one position (a factor per
// channel, or a constant scalar it repeats along the channels) as a depthwise convolution whose
// weights are the factor: the convolution reads and writes int8 values. Operands of one shape go
// to the elementwise unit instead, whatever their types.
void CheckFirstGenerationBroadcastMultiplication(const Inst& inst) {
  const auto* e = dynamic_cast<const ElementwiseInst*>(&inst);
  if (e == nullptr || (e->mode != ElementwiseInst::MUL && e->mode != ElementwiseInst::S_MUL) ||
      inst.inputs.size() != 2) {
    return;
  }
  const Tensor& a = *inst.inputs[0];
  const Tensor& b = *inst.inputs[1];
  const Tensor& out = *inst.outputs.at(0);
  RequireRealDims(a);
  RequireRealDims(b);
  // A constant scalar is first repeated to the widest batch and channels of the operands.
  const auto widened = [&](const Tensor& t) {
    T4<uint32_t> d = t.GetRealDim();
    if (t.IsLiteral() && d.reduceMultiply() == 1) {
      d.n = std::max(a.GetRealDim().n, b.GetRealDim().n);
      d.c = std::max(a.GetRealDim().c, b.GetRealDim().c);
    }
    return d;
  };
  const T4<uint32_t> da = widened(a);
  const T4<uint32_t> db = widened(b);
  const auto one_position = [](const T4<uint32_t>& d) { return d.h == 1 && d.w == 1; };
  if (da == db || da.n != db.n || da.c != db.c || (!one_position(da) && !one_position(db))) return;
  const bool int8 = a.GetElementType() == ELEMENT_TYPE_INT8 && b.GetElementType() == ELEMENT_TYPE_INT8 &&
                    out.GetElementType() == ELEMENT_TYPE_INT8;
  if (int8) return;
  const Tensor& x = one_position(db) ? a : b;
  const Tensor& factor = one_position(db) ? b : a;
  RefuseByRule(SupportRuleId::kFirstGenerationOnePositionMultiplication, "layer \"", inst.GetLayerName(),
               "\": an elementwise multiplication of the ", GetElementTypeName(x.GetElementType()), " feature \"",
               x.name, "\" by the ", GetElementTypeName(factor.GetElementType()), " operand \"", factor.name,
               "\" of one position, writing the ", GetElementTypeName(out.GetElementType()), " output \"", out.name,
               "\", is not supported on the first generation, which multiplies by an operand of one position "
               "as a depthwise convolution of int8 values");
}

// The first generation's resizer interpolates twice, without rounding in between; a resize of
// the second generation's form, one interpolation with rounding, has no lowering there.
void CheckFirstGenerationRoiResizeForm(const MarchConfig& march, const Inst& inst) {
  const auto* resize = dynamic_cast<const RoiResizeInst*>(&inst);
  if (resize == nullptr || march.roi_resize_values.count(resize->intermediate_result_type_) != 0) return;
  RefuseByRule(SupportRuleId::kFirstGenerationRoiResizeOnce, "layer \"", inst.GetLayerName(),
               "\": a ROI resize that interpolates once is not supported on the first generation, whose "
               "resizer interpolates twice (interpolate_twice)");
}

// The first generation's resizer blends the pixels around each sample and has no nearest mode: a
// nearest resize gives the picked values there only when every sample lies on a whole pixel, where
// the blend is the pixel itself. The samples of an axis are its start plus whole steps, so its
// start and, along an axis of more than one output, its step must be whole.
void CheckFirstGenerationNearestRoiResize(const Inst& inst) {
  const auto* given = dynamic_cast<const RoiResizeInst*>(&inst);
  if (given == nullptr || given->interpolation_mode_ == 0) return;
  // The steps and starts as the lowering computes them, without changing the model's Inst.
  auto resize = std::dynamic_pointer_cast<RoiResizeInst>(given->Clone());
  if (resize == nullptr || resize->GetOutputNumber() != 1) return;
  RequireRealDims(*resize->GetOutput(0));
  resize->EnsureSteps();
  const T4<uint32_t>& out = resize->GetOutput(0)->GetRealDim();
  const uint32_t extent[2] = {out.h, out.w};
  bool whole = true;
  for (int i = 0; i < 2; ++i) {
    const int32_t bits = resize->step_decimal_bit_num_[i];
    if (bits <= 0 || bits > 31) continue;
    const uint32_t fraction = (uint32_t{1} << bits) - 1;
    if ((static_cast<uint32_t>(resize->resizing_roi_coord_with_decimal_[i]) & fraction) != 0) whole = false;
    if (extent[i] > 1 && (static_cast<uint32_t>(resize->step_with_decimal_[i]) & fraction) != 0) whole = false;
    // Groups of calibrated steps advance by the 16-bit step.
    if (resize->calibrate_step_block_size_ > 0 && extent[i] > 1 && resize->step_with_16bit_decimal_[i] != -1 &&
        (static_cast<uint32_t>(resize->step_with_16bit_decimal_[i]) & 0xffffu) != 0) {
      whole = false;
    }
  }
  if (whole) return;
  RefuseByRule(SupportRuleId::kFirstGenerationRoiResizeNearest, "layer \"", inst.GetLayerName(),
               "\": a nearest ROI resize whose samples fall between pixels is not supported on the first "
               "generation, whose resizer blends the pixels around each sample");
}

// The first generation's calibrated resize starts each block of outputs at whole blocks of a step
// of 16 fraction bits that its compile computes from the region, only where no step is given and
// the region's fixed point has at most 15 fraction bits on one axis at least; and writes each block
// with an instruction of its own, which starts on a whole block of the output's layout (8 or 16
// columns): a block no multiple of 16 columns, over an output it cuts along the width, starts
// some inside one.
void CheckFirstGenerationCalibratedRoiResize(const Inst& inst) {
  const auto* resize = dynamic_cast<const RoiResizeInst*>(&inst);
  if (resize == nullptr || resize->calibrate_step_block_size_ <= 0) return;
  const int32_t block = resize->calibrate_step_block_size_;
  constexpr int32_t kUnset = std::numeric_limits<int32_t>::max();
  const bool given = resize->step_with_decimal_[0] != kUnset || resize->step_with_decimal_[1] != kUnset;
  if (given || (resize->step_decimal_bit_num_[0] > 15 && resize->step_decimal_bit_num_[1] > 15)) {
    RefuseByRule(SupportRuleId::kFirstGenerationCalibratedRoiResizeSteps, "layer \"", inst.GetLayerName(),
                 "\": a calibrated ROI resize whose steps are given or of more than 15 fraction bits is not supported "
                 "on the first generation, which calibrates the steps it computes from the region at 16");
  }
  if (resize->GetOutputNumber() != 1) return;
  RequireRealDims(*resize->GetOutput(0));
  const uint32_t width = resize->GetOutput(0)->GetRealDim().w;
  constexpr int32_t kWidestBlock = 16;
  if (block % kWidestBlock == 0 || width <= static_cast<uint32_t>(block)) return;
  RefuseByRule(SupportRuleId::kFirstGenerationCalibrationBlockColumns, "layer \"", inst.GetLayerName(),
               "\": a calibrated ROI resize of ", width, " columns in blocks of ", block,
               " columns is not supported on the first generation, whose calibrated resizer writes each block with "
               "an instruction that starts on a whole block of the output's layout, of up to 16 columns");
}

// Each generation lowers one form of the optical pyramid: the first generation's units read the
// image with four pixels of a row in the channels, the second generation's one pixel per element.
// The folded form mirrors a level's border from blocks of 8 groups of four pixels ending at its
// last column: a level it scales down or takes the gradients of must hold at least one block.
// The levels above the highest output are not built.
void CheckFoldedPyramidMirroredLevels(const OpticalPyramidInst& pyramid) {
  constexpr int32_t kMirrored = 2;  // BORDER_REFLECT_101
  constexpr uint32_t kBlockGroups = 8;
  if (pyramid.border_mode != kMirrored) return;
  int32_t highest = 0;
  if (!pyramid.scalar_output_levels.empty()) highest = *pyramid.scalar_output_levels.rbegin();
  if (!pyramid.grad_output_levels.empty()) highest = std::max(highest, *pyramid.grad_output_levels.rbegin());
  for (int32_t l = 0; l <= highest && static_cast<size_t>(l) < pyramid.level_dims.size(); ++l) {
    const bool mirrored = l < highest || pyramid.grad_output_levels.count(l) != 0;
    const uint32_t width = pyramid.level_dims[static_cast<size_t>(l)].w;
    if (mirrored && width < kBlockGroups) {
      RefuseByRule(SupportRuleId::kFoldedPyramidMirroredNarrowLevel, LayerPrefix(pyramid), "level ", l,
                   " of the folded optical pyramid is ", width,
                   " groups of four pixels wide, but its mirrored border is built from blocks of 8 groups (give a "
                   "level of at least 32 pixels, or the constant border)");
    }
  }
}

void CheckOpticalPyramidForm(const Inst& inst, bool second_generation) {
  const auto* pyramid = dynamic_cast<const OpticalPyramidInst*>(&inst);
  if (pyramid == nullptr) return;
  if (pyramid->fold_channels == 0 && !second_generation) {
    RefuseByRule(SupportRuleId::kFirstGenerationNativePyramid, LayerPrefix(inst),
                 "an optical pyramid of the native form is not supported on the first generation, whose pyramid "
                 "takes four pixels of a row in the channels (only V31Family support the InputMode::NATIVE)");
  }
  if (pyramid->fold_channels == 1 && second_generation) {
    RefuseByRule(SupportRuleId::kSecondGenerationFoldedPyramid, LayerPrefix(inst),
                 "an optical pyramid of the folded form is not supported on the second generation, whose "
                 "pyramid takes one pixel per element (V31Family not support the InputMode::FOLD_W_TO_C_4)");
  }
  if (pyramid->fold_channels == 1 && !second_generation) CheckFoldedPyramidMirroredLevels(*pyramid);
  if (pyramid->fold_channels == 0 && pyramid->inputs.size() == 1) {
    const Tensor& image = *pyramid->inputs[0];
    RequireRealDims(image);
    if (image.GetRealDim().c != 1) {
      RefuseByRule(SupportRuleId::kNativePyramidChannels, LayerPrefix(inst), "an image of ", image.GetRealDim().c,
                   " channels is not supported by the native form of the optical pyramid, which reads one pixel per "
                   "element (",
                   inst.name, ":for NATIVE input_mode, input channel num should be 1.)");
    }
    if (pyramid->grad_type != "int16") {
      RefuseByRule(SupportRuleId::kNativePyramidGradientType, LayerPrefix(inst), "gradients of type ",
                   pyramid->grad_type,
                   " are not supported by the native form of the optical pyramid (InputMode::NATIVE only support "
                   "int16 for gradient)");
    }
  }
}

// A filter given its index and value channels as its first input reads them as they are laid
// out: a model input in that place must keep the layout the compile chooses.
void CheckFilterIndexInput(const CompilerOptions& options, const Inst& inst) {
  if (inst.inputs.size() < 2) return;
  const Tensor& first = *inst.inputs[0];
  if (!first.IsModelInput()) return;
  const int32_t index = first.GetInputIndex();
  if (index >= 0 && static_cast<size_t>(index) < options.input_native_mode.size() &&
      options.input_native_mode[static_cast<size_t>(index)] != ANY) {
    RefuseByRule(SupportRuleId::kFilterModelInput, "layer \"", inst.GetLayerName(), "\": its first input \"",
                 first.name, "\" is a model input, which a filter reads only in the layout TNX_RAW");
  }
}

// The per-level lists of a detection post-process: the lowerings and the CPU operator read one
// entry per feature map, and the class counts are one per feature map exactly.
void CheckDetectionLevelLists(const Inst& inst) {
  const auto* dpp = dynamic_cast<const DetectionPostProcessInst*>(&inst);
  if (dpp == nullptr) return;
  const size_t levels = dpp->GetFeatureInputs().size();
  const DetectionPostProcessAttr& a = dpp->attributes;
  const auto refuse = [&](const char* list, size_t entries, const char* rule) {
    RefuseByRule(SupportRuleId::kDppListEntries, "layer \"", inst.GetLayerName(), "\": its list ", list, " holds ",
                 entries, entries == 1 ? " entry" : " entries", " for ", levels,
                 levels == 1 ? " feature map" : " feature maps", ": a detection post-process takes ", rule);
  };
  if (a.class_num_list.size() != levels) {
    refuse("class_num_list", a.class_num_list.size(), "one class count per feature map");
  }
  const std::pair<const char*, size_t> kLists[] = {
      {"num_anchors", a.num_anchors.size()},
      {"class_offset_list", a.class_offset_list.size()},
      {"anchor_start_addr", a.anchor_start_addr.size()},
      {"feature_stride_h", a.feature_stride_h.size()},
      {"feature_stride_w", a.feature_stride_w.size()},
      {"use_clipping_list", a.use_clipping_list.size()},
      {"__h_block_size_list__", a.__h_block_size_list__.size()},
      {"__w_block_size_list__", a.__w_block_size_list__.size()},
  };
  for (const auto& [list, entries] : kLists) {
    if (entries < levels) refuse(list, entries, "an entry for each feature map");
  }
}

// The first generation's detection post-process reads its feature in groups of 8 columns
// (NHCW_8W4C), and its blocks start where a group starts: a block narrower than its map starts
// its later blocks of a row inside a group, which the search of the tile sizes (-O3) cannot
// align.
void CheckFirstGenerationDetectionBlockWidths(const Inst& inst) {
  const auto* dpp = dynamic_cast<const DetectionPostProcessInst*>(&inst);
  if (dpp == nullptr) return;
  const uint32_t group = GetLayoutBlockShape(LAYOUT_NHCW_8W4C).w;
  const std::vector<std::shared_ptr<Tensor>> features = dpp->GetFeatureInputs();
  const std::vector<int32_t>& widths = dpp->attributes.__w_block_size_list__;
  for (size_t i = 0; i < features.size() && i < widths.size(); ++i) {
    RequireRealDims(*features[i]);
    const int64_t width = features[i]->GetRealDim().w;
    const int64_t block = widths[i];
    if (block < 1 || block >= width || block % group == 0) continue;
    RefuseByRule(SupportRuleId::kFirstGenerationDppBlocks, "layer \"", inst.GetLayerName(), "\": its blocks of ", block,
                 " columns over the ", width, " columns of feature map ", i, " (\"", features[i]->name,
                 "\") are not supported on the first generation, whose detection post-process starts each "
                 "block at a multiple of ",
                 group, " columns");
  }
}

// The shifts of a tensor's root, which a child shares.
std::vector<int8_t> RootShifts(const Tensor& tensor) { return tensor.GetParentOrSelf()->GetShifts(); }

// The element-wise unit sums the channels and shifts the sum right by its output shift, one field
// of 0 to 24 for every channel: the input shift less the output shift, unless a pass set it.
void CheckSecondGenerationChannelSumShift(const Inst& inst) {
  constexpr int32_t kMostShift = 24;
  const auto* sum = dynamic_cast<const ChannelSumInst*>(&inst);
  const auto refuse = [&](const std::string& what) {
    RefuseByRule(SupportRuleId::kSecondGenerationChannelSumShift, LayerPrefix(inst), what,
                 " is not supported: the second generation shifts a channel sum right by one amount from 0 to ",
                 kMostShift);
  };
  if (sum != nullptr && sum->param != 0xFFFFFFFFu) {
    if (sum->param > static_cast<uint32_t>(kMostShift)) {
      refuse("a channel sum shifted right by " + std::to_string(sum->param));
    }
    return;
  }
  const std::vector<int8_t> in = RootShifts(*inst.inputs.at(0));
  const std::vector<int8_t> out = RootShifts(*inst.outputs.at(0));
  if (in.empty() || out.empty()) return;
  const auto uniform = [](const std::vector<int8_t>& v) {
    return std::all_of(v.begin(), v.end(), [&](int8_t s) { return s == v.front(); });
  };
  if (!uniform(in) || !uniform(out)) refuse("a channel sum whose input or output shifts differ by channel");
  const int32_t shift = int32_t{in.front()} - int32_t{out.front()};
  if (shift < 0 || shift > kMostShift) {
    refuse("a channel sum from shift " + std::to_string(in.front()) + " to shift " + std::to_string(out.front()));
  }
}

// The element-wise unit shifts the maximum and its index right by the input shift less the output
// shift, one field of 0 to 24.
void CheckSecondGenerationChannelMaxShift(const Inst& inst) {
  constexpr int32_t kMostShift = 24;
  const std::vector<int8_t> in = RootShifts(*inst.inputs.at(0));
  const std::vector<int8_t> out = RootShifts(*inst.outputs.at(0));
  if (in.empty() || out.empty()) return;
  const int32_t shift = int32_t{in.front()} - int32_t{out.front()};
  if (shift >= 0 && shift <= kMostShift) return;
  RefuseByRule(SupportRuleId::kSecondGenerationChannelMaxShift, LayerPrefix(inst), "a channel max from shift ",
               int32_t{in.front()}, " to shift ", int32_t{out.front()},
               " is not supported: the second generation shifts a channel max right by one amount from 0 to ",
               kMostShift);
}

// The R-CNN post-process reads the box list that an accelerator's detection post-process
// writes, behind its header of the byte count; a model input carries no such header.
void CheckRcnnBoxList(const Inst& inst) {
  const Tensor& boxes = *inst.inputs.at(0);
  if (!boxes.IsModelInput()) return;
  RefuseByRule(SupportRuleId::kRcnnBoxListInput, "layer \"", inst.GetLayerName(), "\": its box list \"", boxes.name,
               "\" is a model input, but an R-CNN post-process reads the box list that a detection "
               "post-process writes");
}

// ---- The first generation's element types ----

// The element types of the rule FirstGenerationElementType that the conversion into
// instructions does not hold either, so that a first-generation model of them is refused before
// it. The one other type of the rule, int64, is converted: the kind checks and the layouts
// refuse its layers.
struct FirstGenerationRefusedType {
  qxir::Tensor::element_type_t type;
  const char* name;
};

constexpr FirstGenerationRefusedType kFirstGenerationUnconvertedTypes[] = {
    {qxir::Tensor::UINT64, "uint64"}, {qxir::Tensor::F64, "float64"}, {qxir::Tensor::INT1, "int1"},
    {qxir::Tensor::INT2, "int2"},     {qxir::Tensor::UINT1, "uint1"}, {qxir::Tensor::UINT2, "uint2"},
};

}  // namespace

const ModelLegalityChecks& DefaultModelLegalityChecks() {
  static const ModelLegalityChecks kChecks = {
      [](const MarchConfig& m, const CompilerOptions& o, const Inst& i, bool a, bool b) {
        m.CheckConvolution(o, i, a, b);
        // The model as given (the stage that accepts float32 outputs), before any pass made
        // convolutions of its own.
        if (a && !IsSecondGenerationMarch(m.march)) CheckFirstGenerationConvOperands(m, i);
      },
      [](const MarchConfig& m, const Inst& i) { m.CheckPooling(i); },
      [](const MarchConfig& m, const Inst& i) { m.CheckRoiResizeSteps(i); },
      [](const MarchConfig& m, const Inst& i) { m.CheckDetectionPostProcess(i); },
      [](const MarchConfig& m, const Inst& i) { m.CheckChannelMax(i); },
      [](const MarchConfig& m, const Inst& i) { m.CheckWarpingSupport(i); },
      [](const MarchConfig& m, const Inst& i) { m.CheckLutRanges(i); },
      CheckConcatSplit,
      CheckElementwiseBroadcast,
      CheckQuantiFlattenShape,
      CheckNoBatchGemm,
  };
  return kChecks;
}

void CheckModelLegality(PassManager& pm, int stage) { CheckModelLegality(pm, stage, DefaultModelLegalityChecks()); }

void CheckModelLegality(PassManager& pm, int stage, const ModelLegalityChecks& checks) {
  const StageSwitches& switches = StageTable().at(stage);
  const MarchConfig& march = *pm.march_config_;
  const std::vector<Tensor*> tensors = CollectUniqueTensors(pm.insts_.begin(), pm.insts_.end());
  CheckInterfaceSize(tensors);
  CheckQuantisation(tensors);
  CheckModelInputs(march, pm.insts_);

  const bool second_generation = IsSecondGenerationMarch(march.march);
  for (const auto& pointer : pm.insts_) {
    const Inst& inst = *pointer;
    const Tensor* remembered = nullptr;
    if (switches[kCheckElementTypes]) CheckElementTypes(inst, second_generation);
    if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationSixteenBitMaps(inst);
    switch (inst.GetType()) {
      case CONV:
        checks.convolution(march, *pm.compiler_options_, inst, switches[kAcceptFloat32ConvOutput],
                           switches[kCheckKernelAndPadding]);
        // The model as given, before any pass made sumins of its own.
        if (switches[kAcceptFloat32ConvOutput] && second_generation) CheckSecondGenerationInt32Sumin(inst);
        break;
      case POOLING:
        // The model as given, before any pass made poolings of its own.
        if (switches[kAcceptFloat32ConvOutput] && !second_generation) {
          CheckFirstGenerationPoolingTypes(inst);
          CheckFirstGenerationSumShift(inst);
          CheckFirstGenerationGlobalAverageWindow(march, inst);
          CheckFirstGenerationHeatMapPadding(inst);
        }
        if (switches[kAcceptFloat32ConvOutput]) CheckGlobalAverageMultiplier(inst);
        checks.pooling(march, inst);
        break;
      case DECONV:
        // The first generation splits a deconvolution into phase convolutions whose int8 outputs
        // it interleaves: it has no form for a wider output.
        if (!second_generation && inst.outputs.at(0)->GetElementType() != ELEMENT_TYPE_INT8) {
          RefuseByRule(SupportRuleId::kFirstGenerationDeconvOutput, LayerPrefix(inst),
                       "a deconvolution output of type ", GetElementTypeName(inst.outputs[0]->GetElementType()),
                       " is not supported on the first generation, which writes int8 deconvolution outputs "
                       "only");
        }
        // Its phase convolutions take int8 features and weights: the first generation cuts no
        // 16-bit operand of a convolution into bytes, and lays out no wider feature for them.
        for (size_t k = 0; !second_generation && k < std::min<size_t>(inst.inputs.size(), 2); ++k) {
          const Tensor* operand = inst.inputs[k].get();
          if (operand != nullptr && operand->GetElementType() != ELEMENT_TYPE_INT8) {
            RefuseByRule(SupportRuleId::kFirstGenerationDeconvOperandType, LayerPrefix(inst), "the ",
                         GetElementTypeName(operand->GetElementType()), " ", k == 0 ? "feature" : "weight", " \"",
                         operand->name,
                         "\" is not supported on the first generation, which runs a deconvolution as "
                         "convolutions of int8 features and weights");
          }
        }
        break;
      case RLE: {
        // The store unit writes a run-length-encoded output as the runs of one channel's rows.
        const Tensor& out = *inst.outputs.at(0);
        RequireRealDims(out);
        if (march.rle_config.encoded_stores && out.GetRealDim().c != 1) {
          RefuseByRule(SupportRuleId::kSecondGenerationRleChannels, LayerPrefix(inst),
                       "a run-length-encoded output of ", out.GetRealDim().c,
                       " channels is not supported on the second generation, which encodes outputs of "
                       "one channel");
        }
        // An encoded output read straight from a model input or output is a copy of it, which the
        // first generation makes of int8 features only.
        const Tensor& in = *inst.inputs.at(0);
        if (!second_generation && (in.IsModelInput() || in.IsModelOutput()) &&
            in.GetElementType() != ELEMENT_TYPE_INT8) {
          RefuseByRule(SupportRuleId::kFirstGenerationRleCopyType, LayerPrefix(inst),
                       "a run-length-encoded copy of the ", in.IsModelInput() ? "model input" : "model output", " \"",
                       in.name, "\" of type ", GetElementTypeName(in.GetElementType()),
                       " is not supported on the first generation, which copies int8 features only");
        }
        break;
      }
      case CONV3D:
        // The three-dimensional convolution runs as two-dimensional convolutions over windows of
        // the depth-major channels, a form only the second generation's lowering builds.
        if (!second_generation) {
          RefuseByRule(SupportRuleId::kFirstGenerationConv3d, "layer \"", inst.GetLayerName(),
                       "\": ", inst.GetTypeName(), " is not supported on the first generation");
        }
        break;
      case SCALE_RELU:
        // The first generation folds the slopes into the weights of grouped convolutions: slopes
        // that a tensor gives at run time have no form there.
        if (!second_generation && inst.inputs.size() != 1) {
          RefuseByRule(SupportRuleId::kFirstGenerationTensorSlopes, "layer \"", inst.GetLayerName(),
                       "\": a PReLU whose slopes are the tensor \"", inst.inputs.back()->name,
                       "\" is not supported on the first generation");
        }
        break;
      case FILTER:
        if (second_generation) CheckFilterIndexInput(*pm.compiler_options_, inst);
        break;
      case DILATE:
        // The dilation is lowered to the max pooling of the first generation's units; the second
        // generation has no lowering of it.
        if (second_generation) {
          RefuseByRule(SupportRuleId::kSecondGenerationMorphologicalDilation, LayerPrefix(inst),
                       "a morphological dilation is not supported on the second generation");
        } else {
          CheckFirstGenerationBandedDilation(*pm.compiler_options_, inst, pm.insts_);
        }
        break;
      case ROI_RESIZE:
        // The model as given, before any pass made resizes of its own.
        if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationRoiResizeForm(march, inst);
        if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationNearestRoiResize(inst);
        if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationCalibratedRoiResize(inst);
        if (switches[kCheckRoiResize]) checks.roi_resize(march, inst);
        break;
      case OPTICAL_PYRAMID:
        CheckOpticalPyramidForm(inst, second_generation);
        break;
      case ROI_ALIGN: {
        const Tensor& in = *inst.inputs.at(0);
        RequireRealDims(in);
        if (in.GetRealDim().n != 1) {
          RefuseByRule(SupportRuleId::kRoiAlignBatch, LayerPrefix(inst),
                       "ROIAlign operator does not support batch mode");
        }
        CheckRoiAlignBoxType(inst, pm.insts_);
        if (!second_generation) {
          CheckFirstGenerationRoiAlignPadding(inst);
          CheckFirstGenerationRoiAlignGrid(inst);
          CheckFirstGenerationFpnResize(inst);
        }
        break;
      }
      case DETECTION_POST_PROCESS:
        // The model as given, before a lowering cut the lists to one entry per stage.
        if (switches[kAcceptFloat32ConvOutput]) CheckDetectionLevelLists(inst);
        if (switches[kAcceptFloat32ConvOutput] && !second_generation) CheckFirstGenerationDetectionBlockWidths(inst);
        checks.detection_post_process(march, inst);
        break;
      case RCNN_POST_PROCESS:
        CheckRcnnBoxList(inst);
        break;
      case SOFTMAX_OUTPUT:
        if (second_generation) {
          CheckSoftmaxOutput(inst);
        } else {
          CheckFirstGenerationSoftmax(inst);
        }
        break;
      case ELEMENTWISE:
        CheckPlainDivision(inst, second_generation);
        // The model as given, before any pass made int32 accumulators of its own.
        if (switches[kCheckElementTypes] && !second_generation) {
          CheckFirstGenerationElementwiseOutput(inst);
          CheckFirstGenerationBroadcastMultiplication(inst);
          CheckFirstGenerationElementwiseOperands(inst);
        }
        checks.elementwise(inst);
        break;
      case CHANNEL_MAX:
        remembered = inst.inputs.at(0).get();
        checks.channel_max(march, inst);
        CheckChannelMaxIndexRange(inst);
        if (second_generation) CheckSecondGenerationChannelMaxShift(inst);
        if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationValueOnlyChannelMax(march, inst);
        if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationGroupedChannelMax(inst, pm.insts_);
        break;
      case CONCAT_SPLIT:
        checks.concat_split(inst, switches[kRelaxConcatSplit], switches[kRelaxConcatSplit]);
        break;
      case WARPING:
        checks.warping(march, inst);
        break;
      case QUANTIFLATTEN:
        checks.quanti_flatten(inst);
        break;
      case CHANNELSUM:
        if (inst.inputs.size() != 1) QXDK_INTERNAL_ERROR();
        remembered = inst.inputs[0].get();
        StopOnVectorQuantisedInput(inst, *remembered);
        if (!SupportsChannelSum(march))
          RefuseByRule(SupportRuleId::kChannelSumUnsupported, "channelsum operator \"", inst.name, "\"");
        if (second_generation) CheckSecondGenerationChannelSumShift(inst);
        break;
      case LUT:
        CheckLutUnit(march, inst);
        checks.lut(march, inst);
        break;
      case PAD_TENSOR:
        CheckPad(inst, second_generation);
        break;
      case RELU_X:
        CheckReluX(march, inst);
        break;
      case RESCALE:
        if (!second_generation) CheckFirstGenerationRescale(inst);
        break;
      case SHUFFLE:
        CheckShuffle(inst, switches[kCheckElementTypes] && !second_generation);
        break;
      case STEPWISE_FIT:
        if (!second_generation) CheckFirstGenerationStepwiseFit(inst);
        break;
      case LINEAR_POLYNOMIAL:
        CheckLinearPolynomial(inst);
        break;
      case MIN_MAX:
        if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationMinMax(inst);
        if (switches[kCheckElementTypes] && second_generation) CheckSecondGenerationMinMaxTypes(inst);
        break;
      case MEAN:
        if (switches[kCheckElementTypes] && second_generation) CheckSecondGenerationSixteenBitMean(inst);
        if (switches[kCheckElementTypes] && !second_generation) CheckFirstGenerationMeanTypes(inst);
        break;
      case RESHAPE:
        // The model as given, before the reshape's own lowering steps.
        if (switches[kCheckElementTypes] && !second_generation) {
          CheckFirstGenerationReshapeWindows(inst);
          CheckFirstGenerationDepthToSpace(inst);
          CheckFirstGenerationReinterpretation(inst);
          CheckFirstGenerationChainedReinterpretation(inst, pm.insts_);
        }
        if (switches[kCheckElementTypes] && second_generation) CheckSecondGenerationReinterpretation(march, inst);
        break;
      case CHANGE_VIEW:
        if (switches[kCheckElementTypes] && !second_generation) {
          CheckFirstGenerationReinterpretation(inst);
          CheckFirstGenerationChainedReinterpretation(inst, pm.insts_);
        }
        if (switches[kCheckElementTypes] && second_generation) CheckSecondGenerationReinterpretation(march, inst);
        break;
      case GEMM:
      case MATRIX_MULTIPLY:
        if (!second_generation) checks.gemm(inst);
        if (switches[kCheckElementTypes] && !second_generation) {
          CheckFirstGenerationSixteenBitProduct(march, inst);
          CheckFirstGenerationTransposedOperands(inst);
          CheckFirstGenerationMatrixInnerSize(inst);
          CheckFirstGenerationProductOutput(inst);
        }
        if (march.march == kMarchQ7A) CheckVelna2RoundingProduct(inst);
        break;
      default:
        break;
    }
    if (remembered != nullptr) StopOnVectorQuantisedInput(inst, *remembered);
  }
}

void CheckFirstGenerationLayerElementTypes(const std::vector<std::shared_ptr<qxir::Layer>>& layers) {
  for (const std::shared_ptr<qxir::Layer>& layer : layers) {
    if (layer == nullptr) continue;
    for (const auto* list : {&layer->input_tensors, &layer->output_tensors}) {
      for (const std::shared_ptr<qxir::Tensor>& t : *list) {
        if (t == nullptr) continue;
        for (const FirstGenerationRefusedType& refused : kFirstGenerationUnconvertedTypes) {
          if (t->element_type == refused.type) {
            RefuseFirstGenerationElementType(layer->name, t->name, refused.name);
          }
        }
      }
    }
  }
}

}  // namespace qxdk::pass

namespace qxdk::pass {

void CheckModelBeforeAllocateSram(PassManager& pm, const ModelLegalityChecks& checks) {
  const MarchConfig& march = *pm.march_config_;
  const std::vector<Tensor*> tensors = CollectUniqueTensors(pm.insts_.begin(), pm.insts_.end());
  if (!HasModelOutput(tensors)) pm.AddError("missing model output");
  CollectWrittenRegionErrors(pm);
  CollectQuantisationErrors(pm, tensors);
  // Model inputs in the order of the instruction walk; a graph without one has no resizer input.
  for (const Tensor* t : tensors) {
    if (t->attributes->region == kFeatureModelInput && t->attributes->input_source == kInputFromResizer) {
      CheckResizerLimits(march, *t);
    }
  }

  const bool second_generation = IsSecondGenerationMarch(march.march);
  for (const auto& pointer : pm.insts_) {
    const Inst& inst = *pointer;
    const int32_t type = inst.GetType();
    checks.convolution(march, *pm.compiler_options_, inst, false, false);
    checks.pooling(march, inst);
    if (type == ROI_RESIZE) checks.roi_resize(march, inst);
    if (type == ELEMENTWISE) checks.elementwise(inst);
    if (type == CHANNEL_MAX) checks.channel_max(march, inst);
    checks.concat_split(inst, true, true);
    checks.detection_post_process(march, inst);
    if (type == LUT) checks.lut(march, inst);
    if (type == WARPING) checks.warping(march, inst);
    if (type == CHANNELSUM) {
      if (inst.inputs.size() != 1) QXDK_INTERNAL_ERROR();
      StopOnVectorQuantisedInput(inst, *inst.inputs[0]);
      if (!SupportsChannelSum(march))
        RefuseByRule(SupportRuleId::kChannelSumUnsupported, "channelsum operator \"", inst.name, "\"");
    }
    if ((type == GEMM || type == MATRIX_MULTIPLY) && !second_generation) checks.gemm(inst);
    if (type == QUANTIFLATTEN) checks.quanti_flatten(inst);
    if (type == ROI_ALIGN) {
      const Tensor& in = *inst.inputs.at(0);
      RequireRealDims(in);
      if (in.GetRealDim().n != 1) {
        RefuseByRule(SupportRuleId::kRoiAlignBatch, LayerPrefix(inst), "ROIAlign operator does not support batch mode");
      }
    }
  }
}

void PassCheckModelBeforeAllocateSram::Run(PassManager& pm) {
  CheckModelBeforeAllocateSram(pm, DefaultModelLegalityChecks());
}

}  // namespace qxdk::pass
