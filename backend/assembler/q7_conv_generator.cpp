// The first-generation convolution generator: one convolution of the instruction IR becomes the
// feature-address, convolution-address, feature-shape, output and convolution instructions, with
// every address, size and padding taken from the SRAM places and regions of its operands.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "inst/conv_insts.h"
#include "inst/in_place_input.h"
#include "march/interface/legality_march_facts.h"
#include "march/interface/support_rules.h"
#include "march/q7q7a_config.h"
#include "march/sram_spans.h"

namespace qxdk {
namespace {

using q7_generators::LastSliceIndex;
using q7_generators::LayoutInfoOrDie;

// One operand after its preparation: the region it was asked for and the one it gets (both in
// its own coordinates), its SRAM steps, the slots it occupies and its region's first position.
struct ConvOperand {
  // This is the region before clipping, so it can begin outside the tensor, for example at row -1
  // when the convolution pads. AssembleConv reads the padding off its distance to `region`.
  Roi requested;
  // PrepareOperand leaves this on a block boundary on every axis, since it stands for whole blocks
  // that have an address.
  Roi region;
  T4<uint32_t> steps;
  SramRange range;
  SramPosition start;
};

// Clips the wanted region to the tensor, optionally moves its left edge to a block boundary, then
// turns its first coordinate into an SRAM position. AssembleConv uses it for each operand, and the
// feature is the one operand that asks for rounding. Any misalignment, invalid place or position
// outside the touched range ends in an internal error, so callers use the result without further
// checks.
ConvOperand PrepareOperand(const Q7Q7AConfig& march, const ConvInst& inst, const Tensor& tensor, const Roi& roi,
                           bool round_to_block) {
  ConvOperand op;
  op.region = q7_generators::ClipToTensor(tensor, roi, &op.requested);
  const T4<uint32_t> block = GetLayoutBlockShape(tensor.GetLayout());
  if (!tensor.GetMinAlignment().IsAligned(block)) FailTensorAlignmentDim(tensor);
  if (round_to_block) {
    // The region starts at the next block boundary; the columns skipped count as left padding.
    const uint32_t m = static_cast<uint32_t>(op.region.coord.w) % block.w;
    // With a block width of 8, a region starting at column 13 has m = 5 and shift = 3: it now
    // starts at column 16 and is 3 columns narrower, so its right edge stays where it was. A start
    // already on a boundary is left alone.
    if (m != 0) {
      const uint32_t shift = block.w - m;
      op.region.coord.w += static_cast<int32_t>(shift);
      op.region.size.w -= shift;
    }
  }
  // Rounding touches the width axis alone, so a region that starts inside a block on another axis
  // stops here, as does an unrounded one that starts inside a block on the width axis.
  if (!op.region.coord.IsAligned(block)) QXDK_INTERNAL_ERROR();
  op.steps = tensor.GetSramByteSteps(march);
  op.range = GetTouchedSramRange(march, inst, tensor);
  if (!tensor.sram_position.IsValid(&march)) QXDK_INTERNAL_ERROR();
  if (!op.range.IsValid(&march)) QXDK_INTERNAL_ERROR();
  if (!tensor.sram_position.IsInSramRange(tensor.sram_range)) QXDK_INTERNAL_ERROR();
  // This needs the final `region.coord`, so it must come after the rounding; computed earlier, it
  // would address columns that are now counted as padding.
  op.start = q7_generators::PositionOfBlockCoord(march, tensor, op.range, op.region.coord, block, op.steps);
  if (!op.start.IsInSramRange(op.range)) QXDK_INTERNAL_ERROR();
  return op;
}

uint32_t SliceIndex(const ConvOperand& op) { return op.range.GetSliceIndex(op.start); }
uint32_t StartRow(const ConvOperand& op) { return static_cast<uint32_t>(op.start.slice_offset); }
// Slices are addressed in groups of four, so slice 9 lies in column group 2. Weight and bias are
// addressed by this group and a row, while feature, output and sumin also give a slice index and a
// last slice.
uint32_t StartColumnGroup(const ConvOperand& op) { return static_cast<uint32_t>(op.start.slice_id) / 4u; }

// Accepts the four group layouts, plain and S2D. LAYOUT_NCHW_8C is left out because the caller
// tests it separately, and the output switch later admits it for int32 alone.
bool IsAcceptedGroupOutputLayout(uint32_t layout) {
  static const std::unordered_set<uint32_t> kLayouts = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D, LAYOUT_NHCW_16W16C,
                                                        LAYOUT_NHCW_16W16C_S2D};
  return kLayouts.count(layout) != 0;
}

// The virtual feature a fully connected weight is refolded into.
struct FcShape {
  // The product h * w * c equals the weight's count of 32-channel blocks. DecomposeFullyConnected
  // keeps h at 31 or less and h * w at 127 or less.
  uint32_t h = 0;
  uint32_t w = 0;
  uint32_t c = 0;
};

// Factors the number of 32-channel blocks of one filter into a height, width and depth that the
// instruction fields can hold. For example, 125 blocks become 25 x 5 x 1, and 600 become 30 x 4 x
// 5. The factors are exact, so no block is added or dropped; the output's element type then
// decides how large the product may be.
template <typename F>
FcShape DecomposeFullyConnected(const Tensor& weight, const Tensor& output) {
  const T4<uint32_t> aligned = weight.GetAlignedDim();
  const uint32_t t = DivExactly<uint32_t>(aligned.c, 32) * aligned.h * aligned.w;
  FcShape fc;
  // Takes the largest divisor of t that is at most 31. Since 1 divides everything, fc.h is set on
  // every path and the division below cannot be by zero.
  for (uint32_t a = 31; a >= 1; --a) {
    if (t % a == 0) {
      fc.h = a;
      break;
    }
  }
  const uint32_t q = t / fc.h;
  // Prefers the widest divisor from 15 down to 5 that keeps h * w within 127. That product later
  // becomes the channel step, which AssembleConv keeps below 128 for the other convolutions too.
  for (uint32_t c = 15; c >= 5 && fc.w == 0; --c) {
    if (q % c == 0 && fc.h * c <= 127) fc.w = c;
  }
  // The fallback widths need no test against 127, because 31 * 4 is 124. With t = 600, h is 30 and
  // q is 20; widths 10 and 5 would give 300 and 150, so the width becomes 4 and the depth 5.
  if (fc.w == 0) fc.w = q % 4 == 0 ? 4 : (q % 3 == 0 ? 3 : (q % 2 == 0 ? 2 : 1));
  fc.c = q / fc.w;
  // The chosen width divides q, so the depth is zero only when t itself is zero, that is, for an
  // empty weight.
  if (fc.c == 0) QXDK_INTERNAL_ERROR("cannot decompose fully connected conv ", t);
  const uint64_t size = uint64_t{fc.h} * fc.w * fc.c;
  switch (output.GetElementType()) {
    case ELEMENT_TYPE_INT8:
      if (size > F::kFcInt8Max) {
        QXDK_INTERNAL_ERROR("invalid FC parameters, fc_h * fc_w * fc_c > ", F::kFcInt8Named,
                            ", please refer to the wiki ", "README.md");
      }
      break;
    case ELEMENT_TYPE_INT32:
      if (size > F::kFcInt32Max) {
        QXDK_INTERNAL_ERROR("invalid FC parameters, fc_h * fc_w * fc_c >= ", F::kFcInt32Named,
                            ", please refer to the wiki ", "README.md");
      }
      break;
    default:
      QXDK_UNREACHABLE("invalid output element type of FC");
  }
  return fc;
}

// Fills five instructions side by side and returns them in a fixed order. The operand order
// matters: later steps read back fields set earlier, and the sumin can replace the output's steps.
// F selects the instruction family, whose second revision numbers several fields differently. A
// null `inst` is an internal error; `march_ptr` must be non-null.
template <typename F>
BInstList AssembleConv(const Q7Q7AConfig* march_ptr, const ConvInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  auto mi0_setfeatureaddr = std::make_shared<typename F::SetFeatureAddr>();
  auto mi1_setconvaddr = std::make_shared<typename F::SetConvAddr>();
  auto mi2_setfeature = std::make_shared<typename F::SetFeature>();
  auto mi3_setoutput = std::make_shared<typename F::SetOutput>();
  auto mi4_conv = std::make_shared<typename F::Conv>();

  const Tensor& feature = *inst->GetFeatureInput();
  const Tensor& output = *inst->GetOutput();
  const Tensor& weight = *inst->GetWeightInput();
  const qxrt_layout_info_t& feature_info = LayoutInfoOrDie(feature.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  const qxrt_layout_info_t& output_info = LayoutInfoOrDie(output.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  const qxrt_layout_info_t& weight_info = LayoutInfoOrDie(weight.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  const auto [sumin, sumin_kind] = inst->GetSuminInputAndKind();
  const uint32_t stride_h = inst->stride[0];
  const uint32_t stride_w = inst->stride[1];

  const int32_t kind = inst->conv_type;
  switch (kind) {
    case NORMAL:
    case GROUP_BY_SW:
      // The horizontal stride alone picks the feature layout: a stride_w of 2 needs the S2D form
      // and every other value the plain one. stride_h has no part in the choice.
      if (stride_w == 2) {
        if (feature_info.id != LAYOUT_NHCW_8W4C_S2D) {
          QXDK_INTERNAL_ERROR("normal or group conv feature stride=2 layout only support LAYOUT_NHCW_8W4C_S2D, but ",
                              feature_info.name);
        }
      } else if (feature_info.id != LAYOUT_NHCW_8W4C) {
        QXDK_INTERNAL_ERROR("normal or group conv feature stride=1 layout only support LAYOUT_NHCW_8W4C, but ",
                            feature_info.name);
      }
      if (weight_info.id != LAYOUT_NCHW_8N4C) {
        QXDK_INTERNAL_ERROR("normal or group conv weight layout only support LAYOUT_NCHW_8N4C, but ", weight_info.name);
      }
      if (!IsAcceptedGroupOutputLayout(output_info.id) && output_info.id != LAYOUT_NCHW_8C) {
        QXDK_INTERNAL_ERROR("Unsupported layout of normal or group conv output: \"", output_info.name, "\"");
      }
      // Normal and group convolutions are the kinds whose layer type depends on a sumin; the other
      // two write a fixed value.
      mi4_conv->SetLayerType(sumin != nullptr ? 1 : 0);
      mi4_conv->SetCompKcp(0);
      break;
    case FULLY_CONNECTED:
      if (feature_info.id != LAYOUT_NHWC_32C) {
        QXDK_INTERNAL_ERROR("fully connected conv feature layout only support LAYOUT_NHWC_32C, but ",
                            feature_info.name);
      }
      if (weight_info.id != LAYOUT_NHWC_8N32C) {
        QXDK_INTERNAL_ERROR("fully connected conv weight layout only support LAYOUT_NHWC_8N32C, but ",
                            weight_info.name);
      }
      if (output_info.id != LAYOUT_NCHW_8C && output_info.id != LAYOUT_NHWC_32C) {
        QXDK_INTERNAL_ERROR("fully connected conv output layout only support LAYOUT_NHWC_32C or LAYOUT_NCHW_8C, but ",
                            output_info.name);
      }
      mi4_conv->SetLayerType(0);
      mi4_conv->SetCompKcp(1);
      break;
    case DEPTHWISE:
      if (stride_w == 2) {
        if (feature_info.id != LAYOUT_NHCW_16W16C_S2D) {
          QXDK_INTERNAL_ERROR("depthwise conv feature stride=2 layout only support LAYOUT_NHCW_16W16C_S2D, but ",
                              feature_info.name);
        }
      } else if (feature_info.id != LAYOUT_NHCW_16W16C) {
        QXDK_INTERNAL_ERROR("depthwise conv feature stride=1 layout only support LAYOUT_NHCW_16W16C, but ",
                            feature_info.name);
      }
      if (weight_info.id != LAYOUT_NCHW_16N) {
        QXDK_INTERNAL_ERROR("depthwise conv weight layout only support LAYOUT_NCHW_16N, but ", weight_info.name);
      }
      if (output_info.id != LAYOUT_NHCW_8W4C) {
        QXDK_INTERNAL_ERROR("depthwise conv output layout only support LAYOUT_NHCW_8W4C, but ", output_info.name);
      }
      mi4_conv->SetLayerType(2);
      mi4_conv->SetCompKcp(2);
      break;
    default: {
      const std::string message = "invalid convolution type " + inst->GetConvTypeName();
      QXDK_NOT_IMPLEMENTED(message.c_str());
    }
  }
  const bool fully_connected = kind == FULLY_CONNECTED;
  const bool depthwise = kind == DEPTHWISE;
  // The second revision numbers these Conv fields one lower. The first has two leading bias
  // fields, 0 and 1, where the second has just field 0, so every later field moves down by one.
  if constexpr (F::kSecondRevision) {
    mi4_conv->SetParam9(stride_h - 1);
    mi4_conv->SetParam10(stride_w - 1);
  } else {
    mi4_conv->SetParam10(stride_h - 1);
    mi4_conv->SetParam11(stride_w - 1);
  }

  const Roi written = inst->GetOutputWrittenRoi();
  // The entries are used by position: 0 is the feature, 1 the weight, 2 the bias, and the last is
  // the region for the output, which the sumin shares.
  const std::vector<Roi> rois = inst->InferInputRoisBackward({written});

  // The feature.
  const ConvOperand in = PrepareOperand(march, *inst, feature, rois.at(0), true);
  mi0_setfeatureaddr->SetParam6(in.range.slice_id / 4u);
  mi0_setfeatureaddr->SetParam3(LastSliceIndex(in.range));
  mi0_setfeatureaddr->SetParam7(StartRow(in));
  mi0_setfeatureaddr->SetParam1(SliceIndex(in));

  // Channels; a 4-channel feature computed as 8 channels on both sides is the 8c -> 8c case.
  const uint32_t channel_alignment = march.GetConvChannelAlignment(*inst);
  // A feature with few channels is still computed at the unit's channel alignment, so the count is
  // raised to at least that. The weight is checked further down to have as many channels.
  uint32_t ch = std::max(in.region.size.c, channel_alignment);
  // The flagged case is accepted only when feature and output both have 4 real channels and the
  // weight is 8 x 8. The channel count then becomes 8, and the channel steps of feature and output
  // are written as 0.
  if (feature.attributes->axis_flags[3] != 0) {
    if (output.attributes->axis_flags[3] == 0 || feature.GetRealDim().c != 4 || output.GetRealDim().c != 4 ||
        weight.GetRealDim().n != 8 || weight.GetRealDim().c != 8) {
      QXDK_INTERNAL_ERROR("not 8c -> 8c?");
    }
    if (ch > 8) QXDK_INTERNAL_ERROR("should be 8c -> 8c");
    ch = 8;
  }
  if (!fully_connected) {
    // Counts are written as the count minus one. Ten channels in blocks of 4 round up to 12, which
    // is 3 blocks and a field of 2. Depthwise writes 0 whatever its channel count.
    mi2_setfeature->SetParam4(depthwise ? 0 : AlignCeil<uint32_t>(ch, feature_info.block_c) / feature_info.block_c - 1);
    mi2_setfeature->SetParam2(in.region.size.h - 1);
    mi2_setfeature->SetParam3(in.region.size.w - 1);
    mi2_setfeature->SetParam0(feature.attributes->axis_flags[3] != 0 ? 0 : in.steps.c);
    mi2_setfeature->SetParam1(in.steps.h);
  }
  // Padding is how far the region moved from the request. A request from row -1 clipped to row 0
  // gives a top padding of 1; a request from column 13 rounded to 16 gives a left padding of 3.
  const uint32_t pad_top = static_cast<uint32_t>(in.region.coord.h - in.requested.coord.h);
  const uint32_t pad_left = static_cast<uint32_t>(in.region.coord.w - in.requested.coord.w);
  if constexpr (F::kSecondRevision) {
    mi4_conv->SetParam8(pad_top);
    mi4_conv->SetParam7(pad_left);
  } else {
    mi4_conv->SetParam9(pad_top);
    mi4_conv->SetParam8(pad_left);
  }

  // The output.
  const ConvOperand out = PrepareOperand(march, *inst, output, rois.back(), false);
  mi0_setfeatureaddr->SetParam4(out.range.slice_id / 4u);
  mi0_setfeatureaddr->SetParam2(LastSliceIndex(out.range));
  mi0_setfeatureaddr->SetParam5(StartRow(out));
  mi0_setfeatureaddr->SetParam0(SliceIndex(out));
  // The output's width is counted in blocks of the feature's layout, not of its own. With a
  // feature block 8 wide, 20 columns become 3 blocks and the field holds 2.
  mi3_setoutput->SetParam9(AlignCeil<uint32_t>(out.region.size.w, feature_info.block_w) / feature_info.block_w - 1);
  mi3_setoutput->SetParam8(out.region.size.h - 1);
  const bool int32_output = output.GetElementType() == ELEMENT_TYPE_INT32;
  const bool int8_output = output.GetElementType() == ELEMENT_TYPE_INT8;
  // The output's row and channel steps; a sumin of an int32 output replaces them below.
  uint32_t output_row_step = 0;
  uint32_t output_channel_step = 0;
  // An int32 output gets no steps of its own, so both remain 0 and the region, grown to the
  // tensor's alignment, must span its full aligned height and width. An output with another
  // element type can be part of a larger area, because its steps are written.
  if (int32_output) {
    const Roi grown = out.region.AlignOutward(output.GetMinAlignment());
    const T4<uint32_t> aligned = output.GetAlignedDim();
    if (grown.coord.h != 0 || grown.coord.w != 0 || grown.size.h != aligned.h || grown.size.w != aligned.w) {
      QXDK_INTERNAL_ERROR("int32_t output must be consecutive in SRAM");
    }
  } else {
    output_channel_step = output.attributes->axis_flags[3] != 0 ? 0 : out.steps.c;
    output_row_step = out.steps.h;
  }
  switch (output_info.id) {
    case LAYOUT_NHCW_8W4C:
    case LAYOUT_NHCW_8W4C_S2D:
      mi3_setoutput->SetParam4(0);
      mi3_setoutput->SetParam5(0);
      break;
    case LAYOUT_NHCW_16W16C:
    case LAYOUT_NHCW_16W16C_S2D:
      mi3_setoutput->SetParam4(2);
      mi3_setoutput->SetParam5(2);
      break;
    // The convolution kinds above let this layout through without looking at the element type, so
    // the restriction to int32 is enforced here.
    case LAYOUT_NCHW_8C:
      if (!int32_output) QXDK_INTERNAL_ERROR();
      mi3_setoutput->SetParam4(0);
      mi3_setoutput->SetParam5(0);
      break;
    case LAYOUT_NHWC_32C:
      mi3_setoutput->SetParam4(0);
      mi3_setoutput->SetParam5(1);
      break;
    default: {
      const std::string message = std::string("output layout ") + output_info.name;
      QXDK_NOT_IMPLEMENTED(message.c_str());
    }
  }
  mi3_setoutput->SetParam3(output_info.s2d_factor - 1);
  if (inst->has_relu && !int8_output) {
    q7_generators::ReportInternalErrorAndExit(QXDK_SOURCE_ID, __LINE__, "High precision conv does not support relu");
  }
  mi3_setoutput->SetParam0(inst->has_relu ? 1 : 0);
  mi3_setoutput->SetParam2(int8_output ? 1 : 0);

  // The weight.
  const ConvOperand w = PrepareOperand(march, *inst, weight, rois.at(1), false);
  if constexpr (F::kSecondRevision) {
    mi1_setconvaddr->SetParam1(StartColumnGroup(w));
    mi1_setconvaddr->SetParam2(StartRow(w));
  } else {
    mi1_setconvaddr->SetParam2(StartColumnGroup(w));
    mi1_setconvaddr->SetParam3(StartRow(w));
  }
  // The feature's channel count was raised to the same alignment above, so a narrower weight would
  // leave channels of the unit without weights.
  if (weight.GetAlignedDim().c < channel_alignment) {
    QXDK_INTERNAL_ERROR("weight must have enough channels (pad 0) to fill convolution unit");
  }
  // Kernel height, width and channel step (Q7 fields 5, 6, 4; Q7A 4, 5, 3).
  const auto set_kernel = [&](uint32_t height_m1, uint32_t width, uint32_t channel_step) {
    if constexpr (F::kSecondRevision) {
      mi4_conv->SetParam4(height_m1);
      mi4_conv->SetParam5(width);
      mi4_conv->SetParam3(channel_step);
    } else {
      mi4_conv->SetParam5(height_m1);
      mi4_conv->SetParam6(width);
      mi4_conv->SetParam4(channel_step);
    }
  };
  if (!fully_connected) {
    uint32_t channel_step = w.steps.c;
    // A step of 128 or more is written as 0, which is acceptable only if there is a single channel
    // block and so nothing to step to. The assertion reads mi2_setfeature, whose fields must
    // therefore be set before this point.
    if (channel_step >= 128) {
      channel_step = 0;
      QXDK_ASSERT(mi2_setfeature->GetFeatureBatchCM1() == 0U);
    }
    set_kernel(w.region.size.h - 1, w.region.size.w, channel_step);
    // The unit counts a filter's weights over the channels it reads, the feature's whole blocks as
    // the set-feature instruction gives them: 5 x 5 weights over 1309 channels read 1312.
    const uint64_t read_channels =
        depthwise ? w.region.size.c
                  : std::max<uint64_t>(w.region.size.c, AlignCeil<uint32_t>(ch, feature_info.block_c));
    // Counting whole blocks can decide the outcome: 5 * 5 * 1309 is 32725 and would pass the limit
    // of 32767 named in the message, but 5 * 5 * 1312 is 32800 and is refused. The 64-bit product
    // keeps large kernels from wrapping around to a small value.
    if (uint64_t{w.region.size.h} * w.region.size.w * read_channels > kFirstGenerationMaxFilterWeights) {
      RefuseByRuleAsError(SupportRuleId::kFirstGenerationFilterWeights, inst->name, "too large weight (",
                          w.region.size.ToShapeString(), ") for normal conv, H*W*C should <= 32767");
    }
  }
  const uint32_t n_block = weight_info.block_n;
  // Filters are counted in whole blocks of the weight layout, minus one: 20 filters in blocks of 8
  // make 3 groups and a field of 2.
  const uint32_t kernel_groups_m1 = AlignCeil<uint32_t>(w.region.size.n, n_block) / n_block - 1;
  uint32_t kernel_step = w.steps.n;
  if constexpr (F::kSecondRevision) {
    mi4_conv->SetParam6(kernel_groups_m1);
  } else {
    mi4_conv->SetParam7(kernel_groups_m1);
  }
  // As with the channel step, a kernel step over 8191 becomes 0 and is allowed only for one group
  // of filters. The group count must be written first, because the assertion reads it back.
  if (kernel_step > 8191) {
    kernel_step = 0;
    QXDK_ASSERT(mi4_conv->GetKernelBatchKM1() == 0U);
  }
  if constexpr (F::kSecondRevision) {
    mi4_conv->SetParam2(kernel_step);
  } else {
    mi4_conv->SetParam3(kernel_step);
  }
  // The set-feature fields skipped earlier for this kind are filled here from the refolded shape,
  // and the kernel gets the same shape, so it covers the whole virtual feature. For 30 x 4 x 5 the
  // row step is 4 and the channel step 120. A step is 0 where there is no second row or block to
  // reach.
  if (fully_connected) {
    const FcShape fc = DecomposeFullyConnected<F>(weight, output);
    mi2_setfeature->SetParam3(fc.w - 1);
    mi2_setfeature->SetParam2(fc.h - 1);
    mi2_setfeature->SetParam4(fc.c - 1);
    mi2_setfeature->SetParam1(fc.h * fc.c == 1 ? 0 : fc.w);
    const uint32_t channel_step = fc.c == 1 ? 0 : fc.h * fc.w;
    mi2_setfeature->SetParam0(channel_step);
    set_kernel(fc.h - 1, fc.w, channel_step);
  }

  // The bias.
  const Tensor& bias = *inst->GetBiasInput();
  if (bias.GetLayout() != LAYOUT_NHWC_4N) {
    QXDK_INTERNAL_ERROR("Conv bias layout only support LAYOUT_NHWC_4N, but ",
                        q7_generators::LayoutName(bias.GetLayout()));
  }
  const ConvOperand b = PrepareOperand(march, *inst, bias, rois.at(2), false);
  mi3_setoutput->SetParam1(1);
  // The first revision keeps both halves of the bias address in SetConvAddr and clears two Conv
  // fields. The second moves the column group into Conv, which is why its other SetConvAddr fields
  // sit one lower.
  if constexpr (F::kSecondRevision) {
    mi4_conv->SetParam0(StartColumnGroup(b));
    mi1_setconvaddr->SetParam0(StartRow(b));
  } else {
    mi1_setconvaddr->SetParam0(StartColumnGroup(b));
    mi4_conv->SetParam0(0);
    mi4_conv->SetParam1(0);
    mi1_setconvaddr->SetParam1(StartRow(b));
  }

  // The sumin (Q7 SetConvAddr fields 4 to 7 and Conv field 2; Q7A 3 to 6 and 1).
  const auto set_sumin = [&](uint32_t slice, uint32_t last_slice, uint32_t base, uint32_t row, uint32_t s2d) {
    if constexpr (F::kSecondRevision) {
      mi1_setconvaddr->SetParam3(slice);
      mi1_setconvaddr->SetParam4(last_slice);
      mi1_setconvaddr->SetParam5(base);
      mi1_setconvaddr->SetParam6(row);
      mi4_conv->SetParam1(s2d);
    } else {
      mi1_setconvaddr->SetParam4(slice);
      mi1_setconvaddr->SetParam5(last_slice);
      mi1_setconvaddr->SetParam6(base);
      mi1_setconvaddr->SetParam7(row);
      mi4_conv->SetParam2(s2d);
    }
  };
  if (sumin == nullptr) {
    // Without a sumin its fields are still written, as zeros.
    set_sumin(0, 0, 0, 0, 0);
  } else {
    if (int8_output) {
      // For the 16W16C outputs an int8 sumin must be the very memory the output is written to:
      // same layout, touched range, position and aligned size, and also the operand
      // FindInPlaceInput reports. An 8W4C output lets the sumin live elsewhere, in either 8W4C
      // layout.
      if (output_info.id == LAYOUT_NHCW_16W16C || output_info.id == LAYOUT_NHCW_16W16C_S2D) {
        if (sumin->GetLayout() != output.GetLayout()) QXDK_INTERNAL_ERROR();
        const SramRange sumin_range = GetTouchedSramRange(march, *inst, *sumin);
        const SramRange output_range = GetTouchedSramRange(march, *inst, output);
        if (sumin_range.size != output_range.size || sumin_range.slice_id != output_range.slice_id ||
            sumin_range.slice_offset != output_range.slice_offset ||
            sumin_range.slice_height != output_range.slice_height ||
            sumin_range.slice_width != output_range.slice_width) {
          QXDK_INTERNAL_ERROR();
        }
        if (!(sumin->sram_position == output.sram_position)) QXDK_INTERNAL_ERROR();
        if (!(sumin->GetAlignedDim() == output.GetAlignedDim())) QXDK_INTERNAL_ERROR();
        if (FindInPlaceInput(*inst) != sumin) QXDK_INTERNAL_ERROR();
      } else if (sumin->GetLayout() != LAYOUT_NHCW_8W4C && sumin->GetLayout() != LAYOUT_NHCW_8W4C_S2D) {
        QXDK_INTERNAL_ERROR();
      }
    }
    const ConvOperand s = PrepareOperand(march, *inst, *sumin, rois.back(), false);
    const qxrt_layout_info_t& sumin_info = LayoutInfoOrDie(sumin->GetLayout(), QXDK_SOURCE_ID, __LINE__);
    set_sumin(SliceIndex(s), LastSliceIndex(s.range), s.range.slice_id / 4u, StartRow(s), sumin_info.s2d_factor - 1);
    // Output and sumin share one pair of step fields. An int32 output left them at 0, so the
    // sumin's steps are taken; otherwise the two pairs must already agree, since one of the
    // operands would be stepped wrongly.
    if (int32_output) {
      output_channel_step = s.steps.c;
      output_row_step = s.steps.h;
    } else if (output_channel_step != s.steps.c || output_row_step != s.steps.h) {
      QXDK_INTERNAL_ERROR("sumin should have the same SRAM dimension as output");
    }
  }
  // Written last because the sumin block above may have replaced both values.
  mi3_setoutput->SetParam7(output_channel_step);
  mi3_setoutput->SetParam6(output_row_step);
  return {mi0_setfeatureaddr, mi1_setconvaddr, mi2_setfeature, mi3_setoutput, mi4_conv};
}

}  // namespace

// Both entry points run the same template; the family argument alone decides the instruction
// types, field numbers and fully connected limits.
BInstList AssembleConvQ7(const Q7Q7AConfig* march, const ConvInst* inst) { return AssembleConv<Q7Family>(march, inst); }
BInstList AssembleConvQ7A(const Q7Q7AConfig* march, const ConvInst* inst) {
  return AssembleConv<Q7AFamily>(march, inst);
}

}  // namespace qxdk
