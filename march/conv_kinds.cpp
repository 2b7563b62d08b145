// Convolution kinds: the shared classification of convolution instructions, and the per-march
// answers that depend on the kind (fully-connected limits, large weights, channel alignments).
#include <algorithm>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "march/march_config_common.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// Sorts a convolution into a ConvKind and answers the size and channel-alignment questions that
// the two generations settle differently. SetConvKind stores the result of GetConvKind on the
// instruction and marks the output tensor; GetConvChannelAlignment later switches on that stored
// kind, so the kind has to be set first. The group alignment queries work from the kernel,
// strides, group sizes and output instead and do not read it. An instruction that is not a
// convolution ends in an internal error here.
const ConvInst& AsConv(const Inst& inst) {
  const auto* conv = dynamic_cast<const ConvInst*>(&inst);
  if (conv == nullptr) QXDK_INTERNAL_ERROR("expect a convolution, got ", inst.GetTypeName());
  return *conv;
}

bool IsSpaceToDepthLayout(uint32_t layout) {
  return layout == LAYOUT_NHCW_8W4C_S2D || layout == LAYOUT_NHCW_16W16C_S2D;
}

// 4 x n for the smallest n with n x per_channel >= target.
uint32_t FourTimesSmallestCover(uint64_t per_channel, uint64_t target) {
  QXDK_CHECK(per_channel != 0);
  // Rounds the division up. A 1x1 kernel with target 3 needs n = 3 and gives 12; a 3x3 kernel has
  // 9 per channel, so n = 1 and the result is 4. The lower bound of 1 matters only for a target of
  // 0.
  const uint64_t n = (target + per_channel - 1) / per_channel;
  return static_cast<uint32_t>(4 * std::max<uint64_t>(n, 1));
}

}  // namespace

ConvKind MarchConfigCommon::GetConvKind(const Inst& inst, bool allow_depthwise, bool allow_fully_connected) const {
  const ConvInst& conv = AsConv(inst);
  conv.Validate(true);
  const uint32_t group = conv.GetGroupNumber();
  if (conv.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor& weight = *conv.inputs.at(1);
  const Tensor& input = *conv.inputs.at(0);
  const Tensor& output = *conv.outputs.at(0);
  // Each read checks that the dimension mapper is set.
  const T4<uint32_t>& w = weight.GetRealDim();
  const T4<uint32_t>& in = input.GetRealDim();
  const T4<uint32_t>& out = output.GetRealDim();
  const Tensor* sumin = conv.GetSuminInputAndKind().first;

  // This test comes before the group checks, so a match wins over every other kind. The kernel
  // must cover the whole unpadded input and leave a single output position, and a sum input rules
  // the kind out.
  if (allow_fully_connected && in.h == w.h && in.w == w.w && conv_config.fully_connected_enabled && in.c == w.c &&
      conv.padding[0] == 0 && conv.padding[1] == 0 && out.h == 1 && out.w == 1 && sumin == nullptr) {
    return ConvKind::FULLY_CONNECTED;
  }
  if (group == 1) return ConvKind::NORMAL;
  const bool sumin_ok =
      sumin == nullptr || depthwise_sumin_element_types.count(static_cast<int32_t>(sumin->GetElementType())) != 0;
  const bool output_ok = depthwise_output_element_types.count(static_cast<int32_t>(output.GetElementType())) != 0;
  const bool one_by_one = conv.kernel[0] == 1 && conv.kernel[1] == 1;
  // On the second generation a stride of 2 in the first dimension with an output wider than 8 bits
  // cannot be depthwise; such a convolution falls through to the group kinds below.
  const bool wide_stride_two = conv.stride[0] == 2 && output.GetElementBitSize() > 8 && is_second_generation;
  // One input and one output channel per group are required. A 1x1 kernel is excluded too, so it
  // is handled as a grouped convolution even when its groups have that shape.
  if (allow_depthwise && w.c == 1 && group > 1 && conv.GetGroupInputChannel().first == 1 &&
      conv.GetChannelPerGroup(false).first == 1 && sumin_ok && output_ok && !one_by_one && !wide_stride_two) {
    return ConvKind::DEPTHWISE;
  }
  return SupportsGroupByHw(conv) ? ConvKind::GROUP_BY_HW : ConvKind::GROUP_BY_SW;
}

void MarchConfigCommon::SetConvKind(Inst& inst, bool allow_depthwise, bool allow_fully_connected) const {
  const ConvKind kind = GetConvKind(inst, allow_depthwise, allow_fully_connected);
  auto& conv = dynamic_cast<ConvInst&>(inst);
  conv.conv_type = kind;
  Tensor& output = *conv.outputs.at(0);
  if (!output.IsRoot()) QXDK_INTERNAL_ERROR();
  // Assigned for every kind, so a convolution that is classified again and is no longer fully
  // connected loses the mark. The flag is written on the output's own attributes, which is why the
  // output must be a root tensor.
  output.attributes->is_fc_output = kind == ConvKind::FULLY_CONNECTED;
}

// ---- First generation ----

bool Q7Q7AConfig::HasLargeWeight(const Inst& inst) const {
  const Tensor& weight = *inst.inputs.at(1);
  if (!weight.IsWeight() && !weight.IsSramBuffer()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& dims = weight.GetRealDim();
  if (dims.c > 2048) return true;
  // The product is taken in 64 bits because three 32-bit dimensions could wrap. Both limits are
  // inclusive: 512 x 8 x 8 = 32768 is not large, 512 x 9 x 8 = 36864 is.
  return static_cast<uint64_t>(dims.c) * dims.h * dims.w > 32768;
}

bool Q7Q7AConfig::SupportsFullyConnected(const Inst& conv) const {
  if (conv.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& w = conv.inputs.at(1)->GetRealDim();
  if (w.w >= 32 || w.h >= 32 || w.c > 16384) return false;
  const bool narrow_output = conv.outputs.at(0)->GetElementBitSize() == 8;
  // An 8-bit output halves the limit, and kMarchQ7A doubles it. A 7 x 7 x 512 kernel has 25088
  // elements: with an 8-bit output it fits kMarchQ7A (32768) but not the other march (16384),
  // where it needs a wider output.
  const uint64_t limit = march == kMarchQ7A ? (narrow_output ? 32768 : 65536) : (narrow_output ? 16384 : 32768);
  return static_cast<uint64_t>(w.h) * w.w * w.c <= limit;
}

uint32_t Q7Q7AConfig::GetConvChannelAlignment(const Inst& inst) const {
  const ConvInst& conv = AsConv(inst);
  const uint64_t kernel_area = static_cast<uint64_t>(conv.kernel[0]) * conv.kernel[1];
  // Only the kinds listed here have an answer; GROUP_BY_HW reaches the default and fails, so that
  // kind must not be asked about through this method.
  switch (conv.conv_type) {
    case ConvKind::NORMAL:
    case ConvKind::GROUP_BY_SW: {
      const Tensor& output = *conv.outputs.at(0);
      uint32_t target = march == kMarchQ7A ? 3 : 2;
      if (output.GetElementType() == ELEMENT_TYPE_INT32) {
        // An INT32 output takes precedence over a sum input or a space-to-depth layout, and so
        // keeps the larger target of 8.
        target = 8;
      } else if (conv.GetSuminInput() != nullptr || IsSpaceToDepthLayout(output.GetLayout())) {
        target = 4;
      }
      return FourTimesSmallestCover(kernel_area, target);
    }
    case ConvKind::FULLY_CONNECTED: {
      const uint32_t block_w = GetLayoutBlockShape(conv.inputs.at(1)->GetLayout()).w;
      // The kernel width counts as whole layout blocks. With an aligned width of 4 and a height of
      // 1, each channel contributes 16 towards 64, so n = 4 and the alignment is 16.
      const uint64_t w = AlignCeil<uint64_t>(conv.kernel[1], block_w);
      return FourTimesSmallestCover(w * conv.kernel[0] * 4, 64);
    }
    case ConvKind::DEPTHWISE:
      return 1;
    default:
      QXDK_UNREACHABLE("invalid conv type");
  }
}

uint32_t Q7Q7AConfig::GetGroupConvInputChannelAlignment(const Inst& inst) const {
  const ConvInst& conv = AsConv(inst);
  if (conv.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  // The normal-convolution rule, whatever kind the convolution has been given.
  const Tensor& output = *conv.outputs.at(0);
  uint32_t target = march == kMarchQ7A ? 3 : 2;
  if (output.GetElementType() == ELEMENT_TYPE_INT32) {
    target = 8;
  } else if (conv.GetSuminInput() != nullptr || IsSpaceToDepthLayout(output.GetLayout())) {
    target = 4;
  }
  const uint32_t cover =
      std::max<uint32_t>(4, FourTimesSmallestCover(static_cast<uint64_t>(conv.kernel[0]) * conv.kernel[1], target));
  // Each group is a convolution of its own, which reads whole 4-channel blocks and at least the
  // cover: a group of 16 channels where the cover is 12 runs as it is, without merging its
  // neighbours into a group of 48 with zero kernels between them.
  const uint32_t per_group = conv.group_number > 1 ? conv.group_input_channel : 0;
  // An ungrouped convolution has per_group 0 and therefore gets the cover. With a cover of 12, a
  // group of 8 is too small and a group of 18 is not a multiple of 4, so both get 12 as well.
  if (per_group >= cover && per_group % 4 == 0) return 4;
  return cover;
}

// Output channels per group come in eights, whatever the convolution.
uint32_t Q7Q7AConfig::GetGroupConvOutputChannelAlignment(const Inst&) const { return 8; }

// ---- Second generation ----

uint32_t V31Config::GetGroupConvOutputChannelAlignment(const Inst& inst) const {
  const ConvInst& conv = AsConv(inst);
  // A stride of 2 along either axis is enough to double the alignment, unlike the stride test in
  // GetConvKind, which looks at the first axis only.
  return conv.stride[0] == 2 || conv.stride[1] == 2 ? 16 : 8;
}

}  // namespace qxdk
