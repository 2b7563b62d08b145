// The first chip's convolution handler: the settings it takes, the layouts of its operands by
// computation mode, the channel, weight-size and geometry rules, the gathering of feature,
// weights, encoded bias and sum-in from SRAM, the computation with the march's post-process and
// the write of int8 features or big-endian 32-bit words.
#include "sim/q7_conv_handler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/conv_compute.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_cost_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "march/interface/march_types.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7_roi_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

// The cast accepts any instruction of the family, so the caller must pair each index with the
// right instruction.
uint32_t FieldOf(const BInst& inst, size_t index) {
  const auto* family = dynamic_cast<const isa::Q7FamilyBInst*>(&inst);
  QXDK_CHECK(family != nullptr, "");
  return family->GetFieldValue(index);
}

// Field positions of the instructions read here.
namespace feature_addr {
constexpr size_t kOutputOffset = 0, kInputOffset = 1, kOutputCountM1 = 2, kInputCountM1 = 3, kOutputGroup = 4,
                 kOutputRow = 5, kInputGroup = 6, kInputRow = 7;
}
namespace feature {
constexpr size_t kGroupStride = 0, kRowStride = 1, kHeightM1 = 2, kWidthM1 = 3, kGroupsM1 = 4;
}
namespace conv {
// The kernel width is stored as it is, unlike the height, which is stored less one. A width of 0
// can therefore be encoded, and RunConv rejects it through its tap count.
constexpr size_t kSuminSelector = 2, kKernelStride = 3, kChannelStride = 4, kKernelHM1 = 5, kKernelW = 6, kGroupsM1 = 7,
                 kPadLeft = 8, kPadTop = 9, kStrideHM1 = 10, kStrideWM1 = 11, kCompKcp = 12, kLayerType = 13;
}
namespace conv_addr {
// Bias and weights have a start but no count, so their ranges run to the end of SRAM; the sum-in
// carries a count of its own.
constexpr size_t kBiasGroup = 0, kBiasRow = 1, kWeightGroup = 2, kWeightRow = 3, kSuminOffset = 4, kSuminCountM1 = 5,
                 kSuminGroup = 6, kSuminRow = 7;
}
namespace output {
constexpr size_t kRelu = 0, kBias = 1, kInt8 = 2, kSelector = 3, kFamily = 5, kRowStride = 6, kGroupStride = 7,
                 kHeightM1 = 8, kWidthM1 = 9;
}

// These opcodes are the keys by which RunConv asks the simulator for the two settings.
constexpr uint32_t kSetConvAddr = static_cast<uint32_t>(isa::Q7Opcode::kSetConvAddr);
constexpr uint32_t kSetOutput = static_cast<uint32_t>(isa::Q7Opcode::kSetOutput);

// The operand layouts and units of one computation mode.
struct ConvMode {
  // The units turn the group counts of the instructions into channels and columns.
  ConvKind kind = NORMAL;
  uint32_t feature_layout = 0;
  uint32_t weight_layout = 0;
  uint32_t channel_unit = 0;  // output channels per kernel group
  uint32_t width_unit = 0;    // output columns per unit of the output width
  uint32_t input_unit = 0;    // input channels per feature channel group
};

// plain_input is true for a width stride of 1 and selects the plain feature layout over its S2D
// form. The fully connected mode has one feature layout and ignores it.
ConvMode ModeOf(uint32_t comp_kcp, bool plain_input) {
  switch (comp_kcp) {
    case 0:
      // With these units, 2 kernel groups make 16 output channels, 3 feature groups make 12 input
      // channels and 3 output width units make 24 columns.
      return {NORMAL, plain_input ? LAYOUT_NHCW_8W4C : LAYOUT_NHCW_8W4C_S2D, LAYOUT_NCHW_8N4C, 8, 8, 4};
    case 1:
      return {FULLY_CONNECTED, LAYOUT_NCHW_32C, LAYOUT_NCHW_8N32C, 8, 1, 32};
    case 2:
      return {DEPTHWISE, plain_input ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_16W16C_S2D, LAYOUT_NCHW_16N, 16, 16, 16};
    default:
      QXDK_UNREACHABLE("");
  }
}

// The int8 output (and sum-in) layout by layout family and space-to-depth selector.
uint32_t TableLayout(uint32_t family, uint32_t selector) {
  // Rows are the layout family and columns the selector. The middle family has the same layout for
  // both selectors, and at() throws for an index outside the table.
  static const std::array<std::array<uint32_t, 2>, 3> kLayouts = {{
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NCHW_32C, LAYOUT_NCHW_32C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D},
  }};
  return kLayouts.at(family).at(selector);
}

// The fewest input channels a kernel of `taps` taps computes with.
uint32_t MinimumChannels(uint32_t comp_kcp, uint32_t taps, bool int8_output, bool s2d_or_residual) {
  // This is b / taps rounded up, times four, and it needs at least one tap because of the
  // division. The larger the kernel, the fewer channels are required.
  const auto four_times_ceil = [taps](uint32_t b) { return 4 * ((b + taps - 1) / taps); };
  // A single tap needs 64 input channels here.
  if (comp_kcp == 1) return four_times_ceil(16);
  // For a 1x1 kernel the minimum is 32 channels with 32-bit output, 16 with int8 output in the S2D
  // or residual case, and 8 otherwise. A 3x3 kernel needs 4 in all three cases, since 8 / 9
  // already rounds up to 1.
  if (comp_kcp == 0) return four_times_ceil(!int8_output ? 8 : (s2d_or_residual ? 4 : 2));
  return 1;
}

// Reverses the bytes of every 4-byte word: the chip keeps its 32-bit words big-endian in SRAM.
void SwapWords(std::vector<uint8_t>& bytes) {
  // Swapping twice restores the input, so the same function serves the bias being read and the
  // output being written. Up to three bytes after the last full word stay untouched.
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) std::reverse(bytes.begin() + at, bytes.begin() + at + 4);
}

std::vector<uint8_t> ToNative(const std::vector<uint8_t>& laid_out, uint32_t layout, uint32_t element_type,
                              const T4<uint32_t>& dims) {
  // The native form has the same byte count as the laid-out one, so dims must be the aligned dims
  // the buffer was sized from.
  std::vector<uint8_t> native(laid_out.size());
  if (SimConvertLayoutToNative(native.data(), laid_out.data(), layout, element_type, dims) != 0) {
    QXDK_INTERNAL_ERROR("");
  }
  return native;
}

std::vector<int16_t> WidenBytes(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> values(bytes.size());
  // The detour through int8_t extends the sign: byte 0xFF becomes -1, not 255.
  for (size_t i = 0; i < bytes.size(); ++i) values[i] = static_cast<int8_t>(bytes[i]);
  return values;
}

// The range from group `group` of a block step to the end of SRAM, and its first row position.
SramRange RangeToTheEnd(const MarchConfig& config, uint32_t step, uint32_t group) {
  const uint32_t slice = 4 * group;
  // Besides rejecting a start outside SRAM, this keeps the unsigned subtraction below from
  // wrapping.
  if (slice >= config.slice_num) AbortInstructionError();
  // With 128 slices and a step of 8, group 30 starts at slice 120 and leaves a range of one block.
  return MakeQ7SramRange(step, config.slice_height, slice, (config.slice_num - slice) / step);
}

}  // namespace

// Operands are checked and read in turn into one compute description, the result is written back,
// and only then are conflicts checked, accesses recorded and the costs set. Each SRAM error is
// reported right after its own access, so a bad operand is named before later steps use its data.
void RunConv(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kConv});
  // All four settings are fetched ahead of the run_functional test, so this happens in timing-only
  // runs as well.
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> conv_addr = simulator.TakeSetting(kSetConvAddr);
  const std::shared_ptr<const BInst> shape = simulator.TakePendingSetFeature();
  const std::shared_ptr<const BInst> out = simulator.TakeSetting(kSetOutput);
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  if (simulator.run_functional == 0) return;

  const MarchConfig& config = simulator.march_config();
  const uint32_t comp_kcp = FieldOf(*inst, conv::kCompKcp);
  const bool residual = FieldOf(*inst, conv::kLayerType) == 1;
  const ConvMode mode = ModeOf(comp_kcp, FieldOf(*inst, conv::kStrideWM1) == 0);
  const bool fully_connected = comp_kcp == 1;
  const bool depthwise = comp_kcp == 2;
  const bool relu = FieldOf(*out, output::kRelu) == 1;
  const bool int8_output = FieldOf(*out, output::kInt8) == 1;
  // ReLU exists only together with int8 output; the saturation limits chosen further down rely on
  // this.
  if (relu && !int8_output) AbortInstructionError();

  const uint32_t kh = FieldOf(*inst, conv::kKernelHM1) + 1;
  const uint32_t kw = FieldOf(*inst, conv::kKernelW);
  const uint32_t taps = kh * kw;
  const uint32_t groups = FieldOf(*inst, conv::kGroupsM1) + 1;
  const uint32_t feature_groups = FieldOf(*shape, feature::kGroupsM1) + 1;
  // A depthwise convolution takes its channel count from its own group field, so the feature shape
  // must state exactly one group.
  if (depthwise && feature_groups != 1) AbortInstructionError();
  // For example, 3 groups in the convolution give 48 depthwise channels, while 3 feature groups
  // give 12 channels in the normal mode and 96 in the fully connected one.
  const uint32_t c_in = depthwise ? groups * 16 : feature_groups * mode.input_unit;
  const bool s2d_or_residual = FieldOf(*out, output::kSelector) == 1 || residual;
  // A kernel without taps skips MinimumChannels, which would divide by zero, and is reported by
  // the next line.
  const uint32_t minimum = taps == 0 ? 0 : MinimumChannels(comp_kcp, taps, int8_output, s2d_or_residual);
  if (taps == 0 || c_in < minimum) QXDK_INTERNAL_ERROR("not enough channel for convolution");

  ConvComputeData data;
  const uint32_t k = groups * mode.channel_unit;
  data.fin_dim = T4<uint32_t>(1, FieldOf(*shape, feature::kHeightM1) + 1, FieldOf(*shape, feature::kWidthM1) + 1, c_in);
  data.fin_aligned_dim = data.fin_dim.AlignCeil(GetLayoutBlockShape(mode.feature_layout));
  // A depthwise kernel sees a single input channel; in the other modes each kernel spans all of
  // them.
  data.weight_dim = T4<uint32_t>(k, kh, kw, depthwise ? 1 : c_in);
  data.weight_aligned_dim = data.weight_dim.AlignCeil(GetLayoutBlockShape(mode.weight_layout));
  data.stride_h = FieldOf(*inst, conv::kStrideHM1) + 1;
  data.stride_w = FieldOf(*inst, conv::kStrideWM1) + 1;
  data.pad_top = FieldOf(*inst, conv::kPadTop);
  data.pad_left = FieldOf(*inst, conv::kPadLeft);
  // Depthwise is expressed as groups of one channel in and one out, the other modes as one group
  // holding everything.
  data.group_in_channels = depthwise ? 1 : c_in;
  data.group_out_channels = depthwise ? 1 : k;

  // The feature. A fully connected feature stays in the column of slices it starts in.
  Q7FeaturePlace feature_place;
  feature_place.layout = mode.feature_layout;
  feature_place.aligned = data.fin_aligned_dim;
  feature_place.start_group = FieldOf(*addr, feature_addr::kInputGroup);
  feature_place.group_count = FieldOf(*addr, feature_addr::kInputCountM1) + 1;
  feature_place.block_offset = FieldOf(*addr, feature_addr::kInputOffset);
  feature_place.row = FieldOf(*addr, feature_addr::kInputRow);
  feature_place.group_stride = FieldOf(*shape, feature::kGroupStride);
  feature_place.row_stride = FieldOf(*shape, feature::kRowStride);
  const T4<uint32_t> feature_block = GetLayoutBlockShape(mode.feature_layout);
  const uint32_t channel_blocks = data.fin_aligned_dim.c / feature_block.c;
  if (fully_connected) {
    const uint32_t step = config.GetBlockSizeInWords(mode.feature_layout, 8) & 0xFFu;
    // The SRAM rows that one feature row of one channel block takes: 32 bytes with a step of 8
    // words of 4 bytes take 1 row.
    const uint64_t rows_per_step = uint64_t{data.fin_aligned_dim.w} * feature_block.c / (uint64_t{step} * 4);
    // The position of the last row touched, in 64 bits so that large strides cannot wrap. Start
    // row 10, 3 channel blocks with group stride 4, 2 feature rows with row stride 1 and 1 row per
    // step give 10 + 8 + 1 + 0 = 19.
    const uint64_t last_row = uint64_t{feature_place.row} + uint64_t{channel_blocks - 1} * feature_place.group_stride +
                              uint64_t{data.fin_aligned_dim.h - 1} * feature_place.row_stride + rows_per_step - 1;
    // Reaching the slice height would carry the feature into the next column of slices.
    if (last_row >= config.slice_height) AbortInstructionError();
  }
  // The text names the instructions that fixed the size; the depthwise channel count comes from
  // Conv as well.
  CheckQ7OperandFitsSram(simulator, "Conv", "feature", depthwise ? "Conv and SetFeature" : "SetFeature",
                         data.fin_aligned_dim);
  std::vector<uint8_t> feature_bytes(data.fin_aligned_dim.reduceMultiply());
  SramAccessResult feature_result = AccessQ7Feature(simulator, feature_place, feature_bytes.data(), true);
  ReportSramAccessError(simulator, feature_result, "feature");
  if (fully_connected) {
    // The walk gives rows of every channel block in turn; the layout holds each channel block's
    // rows together.
    const size_t row_bytes = size_t{data.fin_aligned_dim.w} * feature_block.c;
    std::vector<uint8_t> by_block(feature_bytes.size());
    for (uint32_t h = 0; h < data.fin_aligned_dim.h; ++h) {
      for (uint32_t b = 0; b < channel_blocks; ++b) {
        // The index h * blocks + b becomes b * height + h. With 2 rows and 3 channel blocks, row 1
        // of block 0 is fourth in the walk and moves to second place, right behind row 0 of the
        // same block.
        std::copy_n(feature_bytes.begin() + (size_t{h} * channel_blocks + b) * row_bytes, row_bytes,
                    by_block.begin() + (size_t{b} * data.fin_aligned_dim.h + h) * row_bytes);
      }
    }
    feature_bytes = std::move(by_block);
  }
  // The regrouping has to come first, because the conversion expects the bytes in the order of the
  // layout.
  data.fin_data = WidenBytes(ToNative(feature_bytes, mode.feature_layout, ELEMENT_TYPE_INT8, data.fin_aligned_dim));

  // The weights: for every kernel block, its channel blocks, from their first slice to the end of SRAM.
  if (comp_kcp == 0 && uint64_t{kh} * c_in * kw >= 32768) AbortInstructionError();
  const T4<uint32_t> weight_block = GetLayoutBlockShape(mode.weight_layout);
  const uint32_t weight_step = config.GetBlockSizeInWords(mode.weight_layout, 8) & 0xFFu;
  const SramRange weight_range = RangeToTheEnd(config, weight_step, FieldOf(*conv_addr, conv_addr::kWeightGroup));
  CheckQ7OperandFitsSram(simulator, "Conv", "weight", "Conv and SetFeature", data.weight_aligned_dim);
  std::vector<uint8_t> weight_bytes(data.weight_aligned_dim.reduceMultiply());
  // One contiguous run holds all taps of one channel block of one kernel block. The counts and
  // strides are listed in matching order, channel blocks first and kernel blocks second, so
  // changing the order of one list requires the same change in the other.
  SramAccessResult weight_result = simulator.sram_model.Read(
      weight_bytes.data(), weight_range,
      SramPosition(static_cast<int32_t>(weight_range.slice_id),
                   static_cast<int32_t>(FieldOf(*conv_addr, conv_addr::kWeightRow))),
      CheckedCast<uint32_t>(uint64_t{data.weight_aligned_dim.h} * data.weight_aligned_dim.w *
                            weight_block.reduceMultiply()),
      {data.weight_aligned_dim.c / weight_block.c, data.weight_aligned_dim.n / weight_block.n},
      {FieldOf(*inst, conv::kChannelStride), FieldOf(*inst, conv::kKernelStride)}, 1);
  ReportSramAccessError(simulator, weight_result, "weight");
  data.weight_data = WidenBytes(ToNative(weight_bytes, mode.weight_layout, ELEMENT_TYPE_INT8, data.weight_aligned_dim));

  // The encoded bias words, one per output channel, big-endian in SRAM.
  SramAccessResult bias_result(config, true);
  // Without a bias the post-process receives k zero words.
  std::vector<uint32_t> encoded(k, 0);
  if (FieldOf(*out, output::kBias) != 0) {
    const uint32_t bias_type = config.conv_config.bias_element_type;
    if (bias_type != ELEMENT_TYPE_INT32) QXDK_INTERNAL_ERROR("Unexpected element_type ", bias_type);
    // The words are stored in whole layout blocks, so k is rounded up for the read; the decoding
    // loop uses the first k only.
    const T4<uint32_t> bias_aligned = T4<uint32_t>(k, 1, 1, 1).AlignCeil(GetLayoutBlockShape(LAYOUT_NHWC_4N));
    const uint32_t bias_step = config.GetBlockSizeInWords(LAYOUT_NHWC_4N, 32) & 0xFFu;
    const SramRange bias_range = RangeToTheEnd(config, bias_step, FieldOf(*conv_addr, conv_addr::kBiasGroup));
    const SramPosition bias_start(static_cast<int32_t>(bias_range.slice_id),
                                  static_cast<int32_t>(FieldOf(*conv_addr, conv_addr::kBiasRow)));
    std::vector<uint8_t> raw(uint64_t{bias_aligned.n} * 4);
    // The depthwise unit reads one block past its bias words unless they end in the last slice.
    const bool one_more = depthwise && bias_range.slice_id + bias_step < config.slice_num;
    // The extra block is read only for the access it causes, so that bias_result covers its slices
    // too. The copy below drops its bytes.
    std::vector<uint8_t> read(raw.size() + (one_more ? size_t{bias_step} * 4 : 0));
    bias_result =
        simulator.sram_model.Read(read.data(), bias_range, bias_start, static_cast<uint32_t>(read.size()), {1}, {0}, 1);
    ReportSramAccessError(simulator, bias_result, "bias");
    std::copy_n(read.begin(), raw.size(), raw.begin());
    std::vector<uint8_t> words = ToNative(raw, LAYOUT_NHWC_4N, ELEMENT_TYPE_INT32, bias_aligned);
    // The swap turns big-endian words into little-endian ones, which the loop then assembles: SRAM
    // bytes 00 00 01 02 become 02 01 00 00 and give 258.
    SwapWords(words);
    for (uint32_t c = 0; c < k; ++c) {
      encoded[c] = uint32_t{words[4 * c]} | uint32_t{words[4 * c + 1]} << 8 | uint32_t{words[4 * c + 2]} << 16 |
                   uint32_t{words[4 * c + 3]} << 24;
    }
  }
  // The post-process is created with or without a bias, since the saturation limits and any sum-in
  // are attached to it further down.
  const std::shared_ptr<conv_kernel::PostProcess> post_process = config.GetConvPostProcess(nullptr, encoded);

  // The output's place; the sum-in shares its strides.
  const T4<uint32_t> out_dim(1, FieldOf(*out, output::kHeightM1) + 1,
                             (FieldOf(*out, output::kWidthM1) + 1) * mode.width_unit, k);
  // The dims and strides are shared by sum-in and output; only the layout, and with it the
  // alignment, and the start and count differ.
  const auto place_of = [&](uint32_t layout, uint32_t group, uint32_t count, uint32_t offset, uint32_t row) {
    Q7FeaturePlace place;
    place.layout = layout;
    place.aligned = out_dim.AlignCeil(GetLayoutBlockShape(layout));
    place.start_group = group;
    place.group_count = count;
    place.block_offset = offset;
    place.row = row;
    place.group_stride = FieldOf(*out, output::kGroupStride);
    place.row_stride = FieldOf(*out, output::kRowStride);
    return place;
  };

  // The sum-in of a residual convolution, added by the post-process.
  SramAccessResult sumin_result(config, true);
  if (residual) {
    if (fully_connected) {
      ReportUnsupportedModel("resnet convolution (", "unknown_feature", ") cannot be fully-connected");
    }
    // The family is that of the output, but the selector comes from the Conv instruction, so
    // sum-in and output can differ in their S2D form.
    const uint32_t sumin_layout = TableLayout(FieldOf(*out, output::kFamily), FieldOf(*inst, conv::kSuminSelector));
    const Q7FeaturePlace place = place_of(
        sumin_layout, FieldOf(*conv_addr, conv_addr::kSuminGroup), FieldOf(*conv_addr, conv_addr::kSuminCountM1) + 1,
        FieldOf(*conv_addr, conv_addr::kSuminOffset), FieldOf(*conv_addr, conv_addr::kSuminRow));
    CheckQ7OperandFitsSram(simulator, "Conv", "sum-in", "SetOutput", place.aligned);
    std::vector<uint8_t> sumin_bytes(place.aligned.reduceMultiply());
    sumin_result = AccessQ7Feature(simulator, place, sumin_bytes.data(), true);
    ReportSramAccessError(simulator, sumin_result, "sumin");
    const std::vector<uint8_t> native = ToNative(sumin_bytes, sumin_layout, ELEMENT_TYPE_INT8, place.aligned);
    post_process->sumin_data.resize(native.size());
    // The cast to int8_t keeps the sign of each byte, as WidenBytes does for feature and weights.
    for (size_t i = 0; i < native.size(); ++i) post_process->sumin_data[i] = static_cast<int8_t>(native[i]);
    // The sum-in data includes the alignment padding, so the post-process needs the aligned dims
    // to locate an element.
    post_process->sumin_aligned_dim = place.aligned;
  }

  // Words of 32 bits have one fixed layout, whatever family and selector SetOutput names.
  const uint32_t output_layout =
      int8_output ? TableLayout(FieldOf(*out, output::kFamily), FieldOf(*out, output::kSelector)) : LAYOUT_NCHW_8C;
  data.fout_dim = out_dim;
  data.fout_aligned_dim = out_dim.AlignCeil(GetLayoutBlockShape(output_layout));
  if (data.weight_dim.c < minimum || (depthwise && data.weight_dim.c == 0)) QXDK_INTERNAL_ERROR("");

  ConvPadding padding;
  padding.top = static_cast<int32_t>(data.pad_top);
  padding.left = static_cast<int32_t>(data.pad_left);
  // The march configuration decides which kernel and padding pairs exist for this mode. Flushing
  // stdout first keeps earlier output ahead of the message on stderr.
  if (!config.GetConvInputAlignment(mode.kind, static_cast<int32_t>(kh), static_cast<int32_t>(kw), padding, false)
           .Ok()) {
    std::fflush(stdout);
    std::fprintf(stderr, "Invalid convolution kernel and padding\n");
    AbortInstructionError();
  }

  // conv_pp is a read-only view of the same object, used to confirm that neither sum-in nor output
  // scaling is switched on.
  const auto* conv_pp = dynamic_cast<const Q7Q7AConfig::Q7Q7AConvPostProcess*>(post_process.get());
  QXDK_CHECK(conv_pp != nullptr, "");
  QXDK_ASSERT(!conv_pp->enable_sumin_scale && !conv_pp->enable_out_scale);
  // The limits are 0 to 127 with ReLU, -128 to 127 for plain int8 and the full int32 range for
  // 32-bit output. They must be set before the computation, which applies them through
  // data.post_process.
  post_process->saturate_max = int8_output ? 127 : std::numeric_limits<int32_t>::max();
  post_process->saturate_min = relu ? 0 : (int8_output ? -128 : std::numeric_limits<int32_t>::min());
  data.post_process = post_process;
  // Copied out because data is moved into the computation below and must not be read afterwards.
  const T4<uint32_t> out_aligned = data.fout_aligned_dim;
  // The last argument is the element width in bits, which makes a 32-bit output take four times
  // the room of an int8 one.
  CheckQ7OperandFitsSram(simulator, "Conv", "output", "SetOutput", out_aligned, int8_output ? 8 : 32);
  const std::vector<int32_t> computed =
      ComputeConvParallel<int32_t>(std::move(data), Roi(T4<int32_t>(0, 0, 0, 0), out_dim));

  const Q7FeaturePlace place = place_of(
      output_layout, FieldOf(*addr, feature_addr::kOutputGroup), FieldOf(*addr, feature_addr::kOutputCountM1) + 1,
      FieldOf(*addr, feature_addr::kOutputOffset), FieldOf(*addr, feature_addr::kOutputRow));
  SramAccessResult output_result(config, false);
  if (int8_output) {
    std::vector<int8_t> narrowed(computed.size());
    // The narrowing keeps the value because the saturation limits above hold int8 results within
    // -128 to 127.
    for (size_t i = 0; i < computed.size(); ++i) narrowed[i] = static_cast<int8_t>(computed[i]);
    std::vector<uint8_t> laid_out(narrowed.size());
    if (SimConvertLayout(laid_out.data(), output_layout, narrowed.data(), ELEMENT_TYPE_INT8, out_aligned) != 0) {
      QXDK_INTERNAL_ERROR("");
    }
    output_result = AccessQ7Feature(simulator, place, laid_out.data(), false);
  } else {
    std::vector<uint8_t> laid_out(computed.size() * 4);
    if (SimConvertLayout(laid_out.data(), output_layout, computed.data(), ELEMENT_TYPE_INT32, out_aligned) != 0) {
      QXDK_INTERNAL_ERROR("");
    }
    // Swapped after the layout conversion, which works on host-order int32 values.
    SwapWords(laid_out);
    const uint32_t step = config.GetBlockSizeInWords(output_layout, 32) & 0xFFu;
    const SramRange range = MakeQ7SramRange(step, config.slice_height, 4 * place.start_group, place.group_count);
    // The start lies block_offset blocks into the range: with a step of 8, an offset of 2 starts
    // 16 slices after the first.
    const SramPosition start(static_cast<int32_t>(range.slice_id + step * place.block_offset),
                             static_cast<int32_t>(place.row));
    // The words go out as one contiguous run with a single count of 1, so the group and row
    // strides in `place` have no effect on 32-bit output.
    output_result = simulator.sram_model.Write(laid_out.data(), range, start,
                                               CheckedCast<uint32_t>(uint64_t{laid_out.size()}), {1}, {0}, 1);
  }
  ReportSramAccessError(simulator, output_result, "output");

  // The compiler writes a residual convolution's output over its sum-in, which the unit reads
  // first; every other pair of operands must keep to slices of its own.
  CheckSramAccessConflicts(simulator, {&feature_result, &weight_result, &bias_result, &sumin_result, &output_result},
                           {"feature", "weight", "bias", "sumin", "output"}, {{"sumin", "output"}});
  // Five masks are recorded in a fixed order, the output last; an unused bias or sum-in still
  // contributes its mask.
  for (const SramAccessResult* result :
       {&feature_result, &weight_result, &bias_result, &sumin_result, &output_result}) {
    record.accesses.push_back(ToUsageMask(*result));
  }

  // The costs follow from the configuration and three of the instructions, not from the computed
  // values.
  const TQFBase costs = GetConvBInstPerformance(config, *inst, *shape, *out);
  timing.SetBases(costs.cost, costs.first_quantity);
  timing.SetFlag4();
  timing.name = "conv";
}

}  // namespace qxdk
