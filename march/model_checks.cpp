// The per-instruction legality checks of MarchConfig that the model check and the last check pass
// reach: convolution, pooling, ROI resize, channel maximum, detection post-process, lookup table
// and warping. Each compares an Inst with the march's limits and ends the compile with its message.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/detection_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/compiler_options.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/support_rules.h"
#include "march/march_config_common.h"

namespace qxdk {
namespace {

// Opens the refusal messages with the layer's name and type. Some pooling checks write their own
// opening instead, from original_inst when there is one, so that the user reads the name of the
// layer the pooling came from.
std::string LayerPrefix(const Inst& inst) {
  return "Layer \"" + inst.GetLayerName() + "\" (" + inst.GetTypeName() + "): ";
}

// A failed cast is an internal error, not a refusal, because it means the caller chose the wrong
// check. CheckConvolution, CheckPooling and CheckDetectionPostProcess test GetType() first and
// return quietly for other instructions; the ROI resize, channel maximum, lookup table and warping
// checks cast at once, so they must be handed their own instruction type.
template <typename T>
const T& As(const Inst& inst) {
  const auto* typed = dynamic_cast<const T*>(&inst);
  if (typed == nullptr) QXDK_INTERNAL_ERROR();
  return *typed;
}

// The weight whose dims a convolution is held to: the one a rigid weight was reordered from, and
// then the one that was derived into it.
const Tensor& CheckedWeight(const Tensor& weight) {
  // Takes at most two steps back, and the second starts from wherever the first one ended:
  // source_tensor is read from the rigid weight's source when there is one, otherwise from the
  // weight itself. The result refers to a tensor owned through these attributes, so it must not
  // outlive the weight.
  const Tensor* k = &weight;
  const TensorAttributes& a = *weight.attributes;
  if (a.rigid() && a.rigid_weight_source != nullptr) k = a.rigid_weight_source.get();
  if (k->attributes->source_tensor != nullptr) k = k->attributes->source_tensor.get();
  return *k;
}

// Hands the decision to the march's own GetConvInputAlignment and only looks at whether it
// succeeded. The window comes from GetWindowParams, not from the instruction's fields, and the
// padding goes over in the order top, left, bottom, right.
void CheckConvKernelAndPadding(const MarchConfig& march, const CompilerOptions& options, const ConvInst& conv) {
  WindowParams w;
  conv.GetWindowParams(w);
  // True only when the output's real batch is 1 and more than one PE is configured; with pe_num 1
  // it is false for every batch size.
  const bool batch_of_one_on_many_pes = conv.GetOutput()->GetRealDim().n == 1 && options.pe_num > 1;
  const ConvPadding padding{w.pad_top, w.pad_left, w.pad_bottom, w.pad_right};
  const ConvPaddingCheck check = march.GetConvInputAlignment(static_cast<ConvKind>(conv.conv_type), w.kernel_h,
                                                             w.kernel_w, padding, batch_of_one_on_many_pes);
  if (!check.Ok())
    RefuseByRule(SupportRuleId::kConvKernelAndPadding, LayerPrefix(conv), "kernel and padding are not supported");
}

// Limits strides only for a convolution that has a sumin input of a type other than int8. A
// convolution without a sumin, or with an int8 one, returns before its strides are read.
void CheckSuminStrides(const MarchConfig& march, const ConvInst& conv) {
  const Tensor* sumin = conv.GetSuminInputAndKind().first;
  if (sumin == nullptr || sumin->GetElementType() == ELEMENT_TYPE_INT8) return;
  const uint32_t sh = conv.stride[0];
  const uint32_t sw = conv.stride[1];
  if (sh != 1 && sh != 2) {
    RefuseByRule(SupportRuleId::kConvWideSuminStride, LayerPrefix(conv),
                 "H Stride must be 1 or 2 for convolution with sumin, ", sh, " is not supported.");
  }
  if (sw != 1 && sw != 2) {
    RefuseByRule(SupportRuleId::kConvWideSuminStride, LayerPrefix(conv),
                 "W Stride must be 1 or 2 for convolution with sumin, ", sw, " is not supported.");
  }
  // Both strides are 1 or 2 by now, so the only pairs this can refuse are 1 x 2 and 2 x 1.
  if (!AllowsUnequalSuminStrides(march) && sh != sw) {
    RefuseByRule(SupportRuleId::kConvWideSuminUnequalStrides, LayerPrefix(conv),
                 "Different H and W strides are not supported with non int8",
                 "on current march for convolution with sumin.");
  }
}

// The root of a table input, which must hold int32 data.
const std::vector<int32_t>& TableData(const Tensor& table) {
  // The values are read from the root because the table input may be a child of the tensor that
  // holds them. A root of another type or without data is an internal error, and the returned
  // reference lives only as long as the root's attributes.
  const Tensor& root = *table.GetParentOrSelf();
  if (root.GetElementType() != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR();
  const std::vector<int32_t>& data = root.attributes->int32_data;
  if (data.empty()) QXDK_INTERNAL_ERROR();
  return data;
}

// Tells whether an int32 table value survives being stored in the march's table type. For example
// 200 fits uint16 and int16 but not int8, while -1 fits int8 and int16 but not uint16. A type
// outside these four ends the compile, so a march whose DppTableElementType returns a new one
// needs a case here.
bool TableValueFits(uint32_t element_type, int32_t v) {
  switch (element_type) {
    case ELEMENT_TYPE_UINT16:
      return v >= 0 && v <= 65535;
    case ELEMENT_TYPE_INT8:
      return v >= -128 && v <= 127;
    case ELEMENT_TYPE_INT16:
      return v >= -32768 && v <= 32767;
    case ELEMENT_TYPE_INT32:
      return true;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
}

// Holds the anchor table (aux_tensor_a) and the exponent table (aux_tensor_b) to the same element
// type, the one the march reads both in. The first value that does not fit ends the compile; the
// anchors are tried first.
void CheckDppTables(const MarchConfig& march, const DetectionPostProcessInst& dpp) {
  const std::vector<int32_t>& anchors = TableData(*dpp.aux_tensor_a);
  const std::vector<int32_t>& exps = TableData(*dpp.aux_tensor_b);
  const uint32_t type = DppTableElementType(march);
  for (int32_t v : anchors) {
    if (!TableValueFits(type, v)) {
      RefuseByRule(SupportRuleId::kDppAnchorTable, LayerPrefix(dpp), "Hardware only supports ", ElementTypeNameOf(type),
                   ". The provided anchor in param is not representable by this element type");
    }
  }
  for (int32_t v : exps) {
    if (!TableValueFits(type, v)) {
      RefuseByRule(SupportRuleId::kDppExponentTable, LayerPrefix(dpp),
                   "DetectionPostProcess instruction: Hardware only supports ", ElementTypeNameOf(type),
                   " for exponent table. The provided exponent table in param is not representable by "
                   "this element type");
    }
  }
}

}  // namespace

// Checks the output type, then the shapes or the kernel, then the sumin strides.
// allow_float32_output widens the accepted output types for this call, and
// check_kernel_and_padding lets a caller leave out the window test; that flag has no effect on a
// convolution whose kind is still UNKNOWN.
void MarchConfigCommon::CheckConvolution(const CompilerOptions& options, const Inst& inst, bool allow_float32_output,
                                         bool check_kernel_and_padding) const {
  if (inst.GetType() != CONV) return;
  const auto& conv = As<ConvInst>(inst);
  const std::string prefix = LayerPrefix(conv);
  const Tensor& out = *conv.GetOutput();

  // This is a local copy of the march's set, so adding float32 below does not change what later
  // calls accept.
  std::unordered_set<uint32_t> types = ConvOutputElementTypes(*this);
  if (allow_float32_output) types.insert(ELEMENT_TYPE_FLOAT32);
  const std::string type_name = ElementTypeNameOf(out.GetElementType());
  if (types.count(out.GetElementType()) == 0)
    RefuseByRule(SupportRuleId::kConvOutputType, prefix, "unsupported output type (", type_name, "\")");
  // More than 31 bits means the 32-bit outputs: int32, and also float32 when it was let in above.
  // A relu on such an output needs support of its own from the march, even though the type itself
  // has passed.
  if (out.GetElementBitSize() > 31 && conv.has_relu && !SupportsHighPrecisionReluOutput(*this)) {
    RefuseByRule(SupportRuleId::kConvHighPrecisionRelu, prefix,
                 "This architecture does not support high precision output to be used by Relu");
  }

  const Tensor& feature = *conv.GetFeatureInput();
  const T4<uint32_t>& f = feature.GetRealDim();
  // The kernel's n and c come from the weight before it was reordered or derived, since the dims
  // of the derived tensor need not be those of the kernel.
  const Tensor& weight = CheckedWeight(*conv.GetWeightInput());
  const T4<uint32_t>& k = weight.GetRealDim();

  // The range test relies on GROUP_BY_HW being the last valid value of the enum; a kind added
  // after it would be rejected here until this line changes.
  const int32_t kind = conv.conv_type;
  if (kind > GROUP_BY_HW) ReportErrorAndExit("unexpected convolution type ", kind);
  // Without a kind, only the arithmetic of the groups can be tested. With 32 feature channels and
  // 4 groups, the kernel must have c = 8 and its n must be a multiple of 4. These failures are
  // reported as plain errors, without a support rule.
  if (kind == UNKNOWN) {
    const uint32_t groups = conv.GetGroupNumber();
    if (f.c % groups != 0) {
      ReportErrorAndExit(prefix, "input feature's channel number is not a multiple of group number.");
    }
    // The quotient is exact only because the remainder was refused just before: 34 channels in 4
    // groups would otherwise also give 8 and match a kernel with c = 8.
    if (f.c / groups != k.c) {
      ReportErrorAndExit(prefix, "channel num in each group of input feature is not equal to channel num of kernels.");
    }
    if (k.n % groups != 0)
      ReportErrorAndExit(prefix, "weight data's channel number is not a multiple of group number.");
  } else {
    // A fully connected kernel is exempt from the limit on channels per group, but its window
    // still goes through the kernel and padding check when that is asked for.
    if (kind != FULLY_CONNECTED && k.c > MaxChannelsPerGroup(*this)) {
      RefuseByRule(SupportRuleId::kConvGroupChannels, prefix, "input channel number for each group should not exceed ",
                   MaxChannelsPerGroup(*this), ", but ", k.c);
    }
    if (check_kernel_and_padding) CheckConvKernelAndPadding(*this, options, conv);
  }
  // Runs for both branches, so a convolution of UNKNOWN kind is held to the sumin strides too.
  CheckSuminStrides(*this, conv);
}

namespace {

// Looks for two unequal neighbours, so {3, 3, 3} passes and {3, 3, 4} does not. An empty list and
// a list of one element have no neighbours and count as one value, which lets a pooling without
// one of the parameters pass.
template <typename T>
bool OneValue(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

// The second generation's pooling units take one accumulator shift, output scale and output
// shift for every channel; an average of a 1 x 1 window runs as a convolution, which takes one
// per channel.
void CheckPoolingRequantisation(const PoolingInst& pooling) {
  // Without scale-quantisation parameters there is no shift or scale that could differ by channel.
  if (pooling.sq_param == nullptr) return;
  // A global pooling never counts as one position, even over a 1 x 1 input, because it does not
  // take the convolution path.
  const bool one_position = !pooling.IsGlobalPooling() && pooling.kernel[0] == 1 && pooling.kernel[1] == 1;
  const kernel::SQuantiParam& p = *pooling.sq_param;
  const Inst& layer = pooling.original_inst != nullptr ? *pooling.original_inst : static_cast<const Inst&>(pooling);
  // A global average with an int32 output writes its sum as it is.
  if (pooling.IsGlobalPooling() && pooling.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32) {
    // Shifts that are all zero leave the sum unchanged and are accepted. The scale and accumulator
    // shift lists must be empty, though: even a scale of 1 is refused here, unlike in the first
    // generation's check in CheckPooling.
    const bool shifts_sum =
        std::any_of(p.output_right_shift.begin(), p.output_right_shift.end(), [](int8_t shift) { return shift != 0; });
    // An int32 global average is settled here either way, by this return or by the refusal, and
    // never reaches the per-channel test below.
    if (!shifts_sum && p.output_scale.empty() && p.accu_right_shift.empty()) return;
    RefuseByRule(SupportRuleId::kSecondGenerationScaledInt32GlobalAverage, "layer \"", layer.name,
                 "\": a scale-quantised global average pooling with an int32 output and an output scale "
                 "or shift is not supported on the second generation, whose pooling units write the sum "
                 "of an int32 output as it is");
  }
  // The element-wise unit averages every other window, into 8-bit values alone: a 1 x 1 window runs
  // as a convolution and a global average on the DSU, which write wider ones.
  const Tensor& out = *pooling.outputs.at(0);
  // For example a 3 x 3 average into int16 is refused here, while a 1 x 1 window or a global
  // average into int16 goes on to the per-channel test.
  if (!pooling.IsGlobalPooling() && !one_position && out.GetElementBitSize() > 8) {
    RefuseByRule(SupportRuleId::kSecondGenerationScaledWindowAverageWidth, "layer \"", layer.name,
                 "\": a scale-quantised average pooling into the ", ElementTypeNameOf(out.GetElementType()),
                 " output \"", out.name,
                 "\" is not supported on the second generation, whose element-wise pooling writes 8-bit averages "
                 "alone");
  }
  // A 1 x 1 window may differ by channel. Any other window needs all three lists to be uniform;
  // one varying list is enough to be refused.
  if (one_position || (OneValue(p.accu_right_shift) && OneValue(p.output_scale) && OneValue(p.output_right_shift))) {
    return;
  }
  RefuseByRule(SupportRuleId::kSecondGenerationPoolingPerChannelRequantisation, "layer \"", layer.name,
               "\": a scale-quantised average pooling whose accumulator shift, output scale or output "
               "shift differs by channel is not supported on the second generation, whose pooling units "
               "take one of each for every channel");
}

}  // namespace

// The second generation is tested through CheckPoolingRequantisation, the first through the two
// int32 global average tests below. Both generations then share the last part, which compares a
// global pooling's kernel with its input.
void MarchConfigCommon::CheckPooling(const Inst& inst) const {
  if (inst.GetType() != POOLING) return;
  const auto& pooling = As<PoolingInst>(inst);
  if (IsV31Family()) CheckPoolingRequantisation(pooling);
  // The first generation sums a window above 7 x 7 in fully connected convolutions of four
  // channels each, and each writes its four results into one 32-byte SRAM block.
  if (!IsV31Family() && pooling.IsGlobalPooling() && pooling.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32) {
    const T4<uint32_t>& in = pooling.GetInput(0)->GetRealDim();
    // Either side above 7 is enough: 7 x 7 passes and 8 x 7 is refused. This holds whether or not
    // the pooling is scale-quantised.
    if (in.h > 7 || in.w > 7) {
      const Inst& layer = pooling.original_inst != nullptr ? *pooling.original_inst : static_cast<const Inst&>(pooling);
      RefuseByRule(SupportRuleId::kFirstGenerationInt32GlobalAverageAbove7, "layer \"", layer.name,
                   "\": a global average pooling with an int32 output over a window above 7 x 7 is not "
                   "supported on the first generation, whose fully connected form of such a window writes "
                   "int8 results");
    }
  }
  // The first generation's global average writes an int32 output as its sum shifted right and
  // truncated: it applies no output scale and adds no half unit before the shift.
  if (!IsV31Family() && pooling.IsGlobalPooling() && pooling.sq_param != nullptr &&
      pooling.outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32) {
    const kernel::SQuantiParam& p = *pooling.sq_param;
    // A scale of 1 and an accumulator shift of 0 change nothing, so only other values count. Empty
    // lists make both tests false.
    const bool scales =
        std::any_of(p.output_scale.begin(), p.output_scale.end(), [](int32_t s) { return s != 1; }) ||
        std::any_of(p.accu_right_shift.begin(), p.accu_right_shift.end(), [](int8_t s) { return s != 0; });
    // A non-zero output shift is refused only when the flag asks for rounding. A sum of 7 shifted
    // right by 2 is truncated to 1, but with half a unit added first it is (7 + 2) >> 2 = 2, which
    // this hardware would not give. With the flag clear the truncated result is the wanted one.
    const bool rounds = pooling.pooling_flag_a_ && std::any_of(p.output_right_shift.begin(), p.output_right_shift.end(),
                                                               [](int8_t shift) { return shift != 0; });
    // When both hold, the message names the output scale only.
    if (scales || rounds) {
      const Inst& layer = pooling.original_inst != nullptr ? *pooling.original_inst : static_cast<const Inst&>(pooling);
      RefuseByRule(SupportRuleId::kFirstGenerationScaledInt32GlobalAverage, "layer \"", layer.name,
                   "\": a scale-quantised global average pooling with an int32 output and ",
                   scales ? "an output scale" : "a rounding output shift",
                   " is not supported on the first generation, whose global average writes an int32 sum shifted "
                   "right and truncated");
    }
  }
  // Only a global pooling is checked here: its kernel must cover its input.
  if (!pooling.IsGlobalPooling()) return;
  // The input count is the compiler's own doing and not the user's, hence an internal error. Of
  // the four inputs of a large pooling only input 0 is compared with the kernel.
  if (pooling.GetInputNumber() != 1 && pooling.GetInputNumber() != 4) {
    QXDK_INTERNAL_ERROR("large GAP input number is 4, other GAP input number is 1");
  }
  const T4<uint32_t>& in = pooling.GetInput(0)->GetRealDim();
  if (in.h != pooling.kernel[0] || in.w != pooling.kernel[1]) {
    RefuseByRule(SupportRuleId::kGlobalPoolingKernel, LayerPrefix(pooling), "kernel (", pooling.kernel[0], "x",
                 pooling.kernel[1], ") and input feature size (", in.ToShapeString(), ") do not match");
  }
}

// The bit counts must have been set to the march's values by an earlier step, so a mismatch is an
// internal error. Only the step sizes, which follow from the user's resize, are refused by rule.
void MarchConfigCommon::CheckRoiResizeSteps(const Inst& inst) const {
  const auto& resize = As<RoiResizeInst>(inst);
  const uint32_t precision = roi_resize_precision_bits;
  for (int32_t bits : resize.step_decimal_bit_num_) {
    if (static_cast<uint32_t>(bits) != precision) {
      QXDK_INTERNAL_ERROR("RoiResize precision bit number should already be aligned to MARCH");
    }
  }
  for (int32_t bits : resize.interpolation_weight_bit_num_) {
    if (static_cast<uint32_t>(bits) != roi_resize_weight_bits) {
      QXDK_INTERNAL_ERROR("RoiResize interpolation weight bit number should already be aligned to MARCH");
    }
  }
  // The steps are fixed-point numbers with precision fractional bits. With 8 fractional and 3
  // integer bits, say, the limit is (1 << 11) - 1 = 2047, a step of 2047 / 256, just under 8. The
  // check on the precision above must come first, or the steps would be compared on another scale.
  const int64_t limit = (int64_t{1} << (precision + RoiResizeStepIntegerBits(*this))) - 1;
  if (resize.step_with_decimal_[0] > limit) {
    RefuseByRule(SupportRuleId::kRoiResizeStep, LayerPrefix(resize), "H step should <= ", limit, ", but ",
                 resize.step_with_decimal_[0]);
  }
  if (resize.step_with_decimal_[1] > limit) {
    RefuseByRule(SupportRuleId::kRoiResizeStep, LayerPrefix(resize), "W step should <= ", limit, ", but ",
                 resize.step_with_decimal_[1]);
  }
}

// Checks the quantisation, then the pair of element types, then the input type alone, then the
// channel count. The generations differ in the pair test: the first wants equal types, the second
// lets them differ except for int16 to int8.
void MarchConfigCommon::CheckChannelMax(const Inst& inst) const {
  const auto& channel_max = As<ChannelMaxInst>(inst);
  const std::string prefix = LayerPrefix(channel_max);
  const Tensor& in = *channel_max.GetInput(0);
  const Tensor& out = *channel_max.GetOutput();
  const uint32_t in_type = in.GetElementType();
  const uint32_t out_type = out.GetElementType();
  const std::string in_name = ElementTypeNameOf(in_type);
  const std::string out_name = ElementTypeNameOf(out_type);
  if (in.attributes->per_channel_quanti) {
    RefuseByRule(SupportRuleId::kVectorQuantised, prefix, " does not support vector-quantized input (", in.name, ")");
  }
  if (!IsV31Family()) {
    if (out_type != in_type) {
      RefuseByRule(SupportRuleId::kFirstGenerationChannelMaxTypes, prefix,
                   "ChannelMax input and output should have the same element type, but ", in_name, " and ", out_name);
    }
  } else if (in_type == ELEMENT_TYPE_INT16 && out_type == ELEMENT_TYPE_INT8) {
    RefuseByRule(SupportRuleId::kSecondGenerationChannelMaxInt16ToInt8, prefix,
                 "It is not support that input element is ", in_name, "and", out_name);
  }
  // Only the input type is looked up. On the first generation this covers the output as well,
  // since the two were just found equal.
  if (ChannelMaxElementTypes(*this).count(static_cast<int32_t>(in_type)) == 0) {
    RefuseByRule(SupportRuleId::kChannelMaxElementType, prefix, "ChannelMax does not support element type ", in_name);
  }
  const uint32_t channels = in.GetRealDim().c;
  const uint32_t groups = channel_max.group_number;
  // A group number of 0 or 1 means an ungrouped maximum, which is held to MaxChannelsPerGroup, the
  // limit convolutions use, and not to the grouped limit below.
  if (groups <= 1) {
    if (channels > MaxChannelsPerGroup(*this)) {
      RefuseByRule(SupportRuleId::kChannelMaxChannels, prefix,
                   "ChannelMax input channel is too large. Actual input channels: ", channels,
                   ", supported number of channels: ", MaxChannelsPerGroup(*this));
    }
    return;
  }
  // The total is compared, not the channels of one group: 4 groups at a limit of 128 would allow
  // 512 channels. The product is taken in 64 bits so that a large group number cannot wrap it to a
  // small limit.
  const uint64_t supported = uint64_t{groups} * ChannelMaxChannelsPerGroup(*this);
  if (channels > supported) {
    // The cast in this message loses nothing: the branch is taken only when supported is below
    // channels, which is itself 32 bits wide.
    RefuseByRule(SupportRuleId::kGroupChannelMaxChannels, prefix,
                 "Group ChannelMax input channel is too large. Actual input channels: ", channels,
                 ", supported number of channels: ", static_cast<uint32_t>(supported));
  }
}

// Tests the march's support and its sort modes first, then the scalar attributes, then the sizes
// against the march's limits, and the table contents last. An instruction whose table is already
// encoded leaves after the sort support test, so none of the attribute or table checks apply to
// it.
void MarchConfigCommon::CheckDetectionPostProcess(const Inst& inst) const {
  if (inst.GetType() != DETECTION_POST_PROCESS) return;
  const auto& dpp = As<DetectionPostProcessInst>(inst);
  const DetectionPostProcessAttr& a = dpp.attributes;
  const std::string prefix = LayerPrefix(dpp);
  // A block size of -1 asks for no tiling. Any other size only draws a warning, one for each
  // entry, and the compile goes on.
  if (IsV31Family()) {
    for (int32_t size : a.__h_block_size_list__) {
      if (size != -1) QXDK_WARN("DPP layer ", dpp.name, " h block tiling is not supported and will be disabled.");
    }
    for (int32_t size : a.__w_block_size_list__) {
      if (size != -1) QXDK_WARN("DPP layer ", dpp.name, " w block tiling is not supported and will be disabled.");
    }
  }
  if (!SupportsDpp(*this)) RefuseByRule(SupportRuleId::kDppUnsupported, prefix, "This march does not support dpp");
  // The position of the two early returns differs. With a native stable sort, an encoded table
  // skips the tests of stable_sort and use_special_sort. Without one, the march must support the
  // unstable sort, and that is verified even for an encoded table.
  if (DppNativeStableSort(*this)) {
    if (dpp.GetIsTableEncoded()) return;
    if (!DppSupportsUnstableSort(*this) && !a.stable_sort) {
      RefuseByRule(SupportRuleId::kDppUnstableSort, prefix, "This march does not support unstable_sort in dpp");
    }
    if (a.use_special_sort)
      RefuseByRule(SupportRuleId::kDppSpecialSort, prefix, "No need to use_special_sort in dpp for this march");
  } else {
    if (!DppSupportsUnstableSort(*this)) QXDK_INTERNAL_ERROR();
    if (dpp.GetIsTableEncoded()) return;
  }

  if (a.box_filter_threshold < -128 || a.box_filter_threshold > 127) {
    RefuseByRule(SupportRuleId::kDppBoxFilterThreshold, prefix, "box_filter_threshold must between -128 and 127");
  }
  for (int32_t v : a.class_threshold_values) {
    if (v < -128 || v > 127)
      RefuseByRule(SupportRuleId::kDppClassThreshold, prefix, "class threshold must between -128 and 127");
  }
  // The cast lets one comparison cover both ends: a margin of -1 becomes 4294967295 and is refused
  // as above 255.
  if (static_cast<uint32_t>(a.nms_margin) > 255)
    RefuseByRule(SupportRuleId::kDppNmsMargin, prefix, "nms margin should between 0 and 255");
  if (a.nms_threshold < 0 || a.nms_threshold > 255) {
    RefuseByRule(SupportRuleId::kDppNmsThreshold, prefix, "nms threshold should between 0 and 255");
  }
  if (a.score_shift < 0 || a.score_shift > 7)
    RefuseByRule(SupportRuleId::kDppScoreShift, prefix, "input shift should between 0 and 7");
  const uint32_t max_h = DppMaxImageHeight(*this);
  // The sign is tested before the cast, so a negative height is caught as such. The width only has
  // to be positive; the march's limit applies to the height.
  if (a.image_h <= 0 || static_cast<uint32_t>(a.image_h) > max_h || a.image_w <= 0) {
    RefuseByRule(SupportRuleId::kDppImageHeight, prefix, "image h should be > 0 and <= ", max_h);
  }
  // A table without shifts has no exponent shift to offer: it is refused like an unreadable one.
  const std::vector<int8_t> exp_shifts = dpp.aux_tensor_b->GetShifts();
  const uint32_t exp_shift = exp_shifts.empty() ? 256 : static_cast<uint8_t>(exp_shifts[0]);
  if (exp_shift > 15) RefuseByRule(SupportRuleId::kDppExpShift, prefix, "exp shift should between 0 and 15");
  // Both shifts are in range by now, score_shift in 0 to 7 and exp_shift in 0 to 15, so the cast
  // is exact. A score shift of 5 with an exponent shift of 4 is refused; equal shifts pass.
  if (a.score_shift > static_cast<int32_t>(exp_shift)) {
    RefuseByRule(SupportRuleId::kDppScoreShiftAboveExpShift, prefix,
                 "input shift should be less or equal to exp shift");
  }
  if (a.initial_seed < 1 || a.initial_seed > 65535) {
    RefuseByRule(SupportRuleId::kDppSeed, prefix, "seed must be between 1 and 65535 (inclusive)");
  }
  for (int32_t v : a.class_num_list) {
    // Read as unsigned, a negative class count turns into a huge one, and the message prints it in
    // that form.
    if (static_cast<uint32_t>(v) > DppMaxClasses(*this)) {
      RefuseByRule(SupportRuleId::kDppClasses, prefix,
                   "DetectionPostProcess number of classes is too large. Actual: ", static_cast<uint32_t>(v),
                   " maximum supported: ", DppMaxClasses(*this));
    }
  }
  // Either list alone is enough to count as a per-class threshold.
  if (!DppSupportsPerClassThreshold(*this) &&
      (!a.class_threshold_values.empty() || !a.class_threshold_indexes.empty())) {
    RefuseByRule(SupportRuleId::kDppPerClassThreshold, prefix,
                 "This architecture does not support DetectionPostProcess perclass threshold");
  }
  const int32_t max_boxes = DppMaxBoxes(*this);
  QXDK_ASSERT(max_boxes >= 0);
  if (a.nms_output_bbox_num > max_boxes) {
    RefuseByRule(SupportRuleId::kDppBoxes, prefix,
                 "DetectionPostProcess number of box is too large. Actual: ", a.nms_output_bbox_num,
                 " Maximum supported: ", max_boxes);
  }
  // An anchor takes four values, so a table of 36 elements holds 9 anchors. The count comes from
  // the tensor's real dims, not from the length of its data.
  const uint64_t anchors = dpp.aux_tensor_a->GetRealDim().reduceMultiply() / 4;
  if (anchors > DppMaxAnchors(*this)) {
    RefuseByRule(SupportRuleId::kDppAnchors, prefix, "DetectionPostProcess number of anchors is too large .",
                 "Actual number of anchors: ", anchors, "Maximum supported: ", DppMaxAnchors(*this));
  }
  if (a.skip_nms && !DppSupportsSkipNms(*this)) {
    RefuseByRule(SupportRuleId::kDppSkipNms, prefix,
                 "This architecture does not support DetectionPostProcess skip nms mode");
  }
  CheckDppTables(*this, dpp);
}

// An instruction that already carries lut_attr is not checked at all, not even for the march's Lut
// support. For the rest, the ranges of the sparse and the dense table are compared with each other
// and with the input range, and the symmetry settings come last.
void MarchConfigCommon::CheckLutRanges(const Inst& inst) const {
  const auto& lut = As<LutInst>(inst);
  if (lut.lut_attr != nullptr) return;
  const std::string prefix = LayerPrefix(lut);
  const LutParams& p = lut.params;
  if (!SupportsLut(*this))
    RefuseByRule(SupportRuleId::kLutUnsupported, prefix, "This architecture does not support Lut operator");
  // A march that takes any index width skips this; otherwise the width must equal the march's
  // fixed one exactly.
  if (!lut_any_idx_bits && static_cast<uint32_t>(p.idx_bits) != lut_idx_bits) {
    RefuseByRule(SupportRuleId::kLutIndexBits, prefix,
                 "Lut operator: this architecture only support fixed idx_bits with the value of ", lut_idx_bits);
  }
  // The float and the integer bounds fill the same four flags, so the refusals below are written
  // once. When several flags are set, the order of those refusals decides which message the user
  // sees. A change to one branch must be made in the other as well.
  bool tables_apart = false;
  bool empty_range = false;
  bool low_x = false;
  bool high_x = false;
  if (p.use_float_min_max) {
    // The two ranges must overlap or touch. Sparse [-10, 0] with dense [0, 5] passes, since 0 is
    // not below 0; sparse [-10, -1] with dense [0, 5] leaves a gap and is refused.
    tables_apart = p.sparse_min_float > p.dense_max_float || p.sparse_max_float < p.dense_min_float;
    empty_range = p.sparse_min_float >= p.sparse_max_float || p.dense_min_float >= p.dense_max_float;
    // Together with high_x this keeps both tables inside [x_min, x_max]; bounds equal to the ends
    // are allowed.
    low_x = p.dense_min_float < p.x_min_float || p.sparse_min_float < p.x_min_float;
    high_x = p.sparse_max_float > p.x_max_float || p.dense_max_float > p.x_max_float;
  } else {
    tables_apart = p.sparse_min > p.dense_max || p.sparse_max < p.dense_min;
    empty_range = p.dense_max <= p.dense_min || p.sparse_min >= p.sparse_max;
    low_x = p.dense_min < p.x_min || p.sparse_min < p.x_min;
    high_x = p.sparse_max > p.x_max || p.dense_max > p.x_max;
  }
  if (tables_apart)
    RefuseByRule(SupportRuleId::kLutTablesApart, prefix,
                 "Lut operator: not valid min max for dense and sparse tables.");
  if (empty_range) RefuseByRule(SupportRuleId::kLutEmptyRange, prefix, "Lut operator: not valid min max for LUT.");
  if (low_x) RefuseByRule(SupportRuleId::kLutLowX, prefix, "Lut operator: not valid min_x for LUT.");
  if (high_x) RefuseByRule(SupportRuleId::kLutHighX, prefix, "Lut operator: not valid max_x for LUT.");
  if (!p.enable_symmetry) return;
  // The symmetry factor and offset are the table's kind (-1 odd, 1 even) and its symmetry value.
  if (p.lut_kind != 1 && p.lut_kind != -1) {
    RefuseByRule(SupportRuleId::kLutSymmetryFactor, prefix,
                 "Only 1 and -1 is supported for symmetry_k for lut operator");
  }
  // Only an odd table's symmetry value is held to int16; an even table's value is not limited
  // here.
  if (p.lut_kind == -1 && (p.symmetry_value < -32768 || p.symmetry_value > 32767)) {
    RefuseByRule(SupportRuleId::kLutSymmetryOffset, prefix,
                 "Only int16 range is supported for symmetry_b for lut operator");
  }
}

// Input 0 is the image and input 1 the motion vector field. The checks run from the march's
// support through strides, field quantisation and shift to the warping and interpolation modes.
void MarchConfigCommon::CheckWarpingSupport(const Inst& inst) const {
  const auto& warping = As<WarpingInst>(inst);
  if (!SupportsWarping(*this))
    RefuseByRule(SupportRuleId::kWarpingUnsupported, "warping operator \"", warping.name, "\"");
  const uint32_t sh = warping.stride_h_;
  const uint32_t sw = warping.stride_w_;
  if ((sh != 1 && sh != 2) || (sw != 1 && sw != 2))
    RefuseByRule(SupportRuleId::kWarpingStride, "warping stride should be 1 or 2: ", LayerPrefix(warping),
                 "its strides are ", sh, " and ", sw);
  // After both tests only the strides 1 x 1 and 2 x 2 remain.
  if (sh != sw) {
    RefuseByRule(SupportRuleId::kWarpingUnequalStrides, "warping stride should be squared: ", LayerPrefix(warping),
                 "its strides are ", sh, " and ", sw);
  }
  const Tensor& field = *warping.GetInput(1);
  if (field.attributes->per_channel_quanti) {
    RefuseByRule(SupportRuleId::kWarpingVectorQuantisedField, LayerPrefix(warping),
                 "motion vector should not be vector-quantized");
  }
  // The shift is read from the field's root, while the per-channel flag above is read from the
  // input itself.
  const std::vector<int8_t> shifts = field.GetParentOrSelf()->GetShifts();
  // A motion vector without a shift cannot be read at all.
  if (shifts.empty()) QXDK_INTERNAL_ERROR();
  // Read as unsigned, a negative shift becomes at least 128 and is refused; the message then shows
  // that number, 255 for -1.
  const uint32_t shift = static_cast<uint8_t>(shifts[0]);
  if (shift > 8) {
    RefuseByRule(SupportRuleId::kWarpingFieldShift, LayerPrefix(warping),
                 "motion vector shift should be within [0, 8], but ", shift);
  }
  // A deformable warping is cut into one instruction per motion-vector pair, each writing a copy
  // of the image's channels.
  constexpr int32_t kDeformable = 1;
  // Two field channels make one motion-vector pair, so 6 channels are 3 pairs. An image of 12
  // channels is then refused and one of 16 passes. With 2 field channels or fewer there is a
  // single instruction, and the image's channel count is not restricted.
  const uint32_t field_channels = field.GetParentOrSelf()->GetRealDim().c;
  const uint32_t image_channels = warping.GetInput(0)->GetParentOrSelf()->GetRealDim().c;
  if (warping.warping_mode_ == kDeformable && field_channels > 2 && image_channels % 8 != 0) {
    RefuseByRule(SupportRuleId::kDeformableWarpingChannels, LayerPrefix(warping), "a deformable warping of ",
                 field_channels / 2, " motion-vector pairs over an image of ", image_channels,
                 " channels, and each pair's instruction writes a multiple of 8");
  }
  // The unit writes no chroma plane (no uv mode), and the compile's split of a yuv image into its
  // planes warps neither: both end the compile before any code is made.
  constexpr int32_t kYuv = 2;
  constexpr int32_t kUv = 3;
  if (warping.warping_mode_ == kYuv || warping.warping_mode_ == kUv) {
    RefuseByRule(SupportRuleId::kSecondGenerationWarpingPlaneMode, LayerPrefix(warping), "a warping in the ",
                 warping.warping_mode_ == kYuv ? "yuv" : "uv",
                 " plane mode is not supported: the second generation warps feature maps, not image planes");
  }
  constexpr int32_t kNearest = 1;
  if (warping.warping_param_d_ < 0 || warping.warping_param_d_ > kNearest) {
    RefuseByRule(SupportRuleId::kSecondGenerationWarpingInterpolation, LayerPrefix(warping),
                 "interpolation_mode CHECK failed: ", warping.warping_param_d_,
                 " is neither bilinear (0) nor nearest (1)");
  }
}

// Makes no test of its own: the caller has already found the element type unsupported and passes
// the names that go into the message.
void RefuseFirstGenerationElementType(const std::string& layer, const std::string& tensor, const char* type) {
  RefuseByRule(SupportRuleId::kFirstGenerationElementType, "layer \"", layer, "\": the ", type, " tensor \"", tensor,
               "\" is not supported on the first generation, which holds no int64, uint64, float64, 1-bit or 2-bit "
               "elements");
}

}  // namespace qxdk
