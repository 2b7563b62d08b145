// The second revision's computing handlers: the convolution (feature, weights, encoded bias and
// sum-in gathered from SRAM, computed by the convolution unit's arithmetic with the march's
// post-process, the output written back) and the 2x2 or 3x3 pooling of stride 2.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/conv_compute.h"
#include "hwmodel/sram_access.h"
#include "hwmodel/v31_unit_support.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "march/interface/march_types.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7_pooling.h"
#include "sim/q7_roi_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {

namespace {

uint32_t FieldOf(const BInst& inst, size_t index) { return Q7FieldOf(inst, index); }

// Field positions of the settings read here.
namespace feature_addr = q7_fields::feature_addr;
namespace feature = q7_fields::feature;

// The block of a layout, twice as wide in the space-to-depth layouts.
T4<uint32_t> BlockOf(uint32_t layout) { return GetLayoutBlockShape(layout); }

// One feature in SRAM with the width of its elements.
struct FeaturePlace : Q7FeaturePlace {
  // Scales both the step and the bytes per block; it stays 8 except for the convolution's 32-bit
  // output.
  uint32_t element_bits = 8;
};

// The walk of a feature: one row of one channel group per step, channel groups, then rows.
SramAccessResult AccessFeature(Q7Q7ASimulator& simulator, const FeaturePlace& place, uint8_t* bytes, bool read,
                               bool swap_levels) {
  const MarchConfig& config = simulator.march_config();
  const T4<uint32_t> block = BlockOf(place.layout);
  const uint32_t step = config.GetBlockSizeInWords(place.layout, place.element_bits) & 0xFFu;
  const SramRange range = MakeQ7SramRange(step, config.slice_height, 4 * place.start_group, place.group_count);
  // The block offset moves the start by whole steps: offset 2 with step 8 begins 16 slices after
  // the first slice of the range.
  const SramPosition start(static_cast<int32_t>(step * place.block_offset + range.slice_id),
                           static_cast<int32_t>(place.row));
  const uint64_t block_bytes = uint64_t{block.reduceMultiply()} * place.element_bits / 8;
  // One run is a whole aligned row of one channel block. A block 8 wide and 4 deep holds 32 bytes
  // at 8 bits, so a row of 64 columns is 256 bytes. The checked cast stops a run too long for 32
  // bits.
  const auto consecutive = CheckedCast<uint32_t>(block_bytes * place.aligned.w / block.w);
  std::vector<uint32_t> counts = {place.aligned.c / block.c, place.aligned.h};
  std::vector<uint32_t> strides = {place.group_stride, place.row_stride};
  // Fully connected features keep the rows of a channel block together, so their walk goes over
  // rows first. Counts and strides must swap as pairs, or rows would advance by the group stride.
  if (swap_levels) {
    std::swap(counts[0], counts[1]);
    std::swap(strides[0], strides[1]);
  }
  SramAccessResult combined(config, read);
  if (read) {
    combined.Combine(simulator.sram_model.Read(bytes, range, start, consecutive, counts, strides, 1), 1);
  } else {
    combined.Combine(simulator.sram_model.Write(bytes, range, start, consecutive, counts, strides, 1), 1);
  }
  return combined;
}

// Every slice of the range's columns, for every PE, counts as touched.
void TouchWholeRange(SramAccessResult& result, const SramRange& range) {
  // The column count is rounded up and includes the offset into the first column: size 1000,
  // offset 24 and height 512 give 2 columns.
  const uint32_t columns = (range.size + range.slice_offset + range.slice_height - 1) / range.slice_height;
  const uint32_t last = range.slice_id + columns * range.slice_width;
  for (auto& slices : result.touched_slices) {
    // `last` is exclusive, and the second bound keeps the loop inside the slice table when the
    // range reaches past it.
    for (uint32_t s = range.slice_id; s < last && s < slices.size(); ++s) slices[s] = 1;
  }
}

// The pooling's walk: bytes, channel groups before rows.
SramAccessResult AccessPoolingFeature(Q7Q7ASimulator& simulator, const Q7FeaturePlace& place, uint8_t* bytes,
                                      bool read) {
  FeaturePlace bytes_place;
  // Assigning through the base reference copies the shared fields and leaves element_bits at its
  // default of 8, the element width of pooling.
  static_cast<Q7FeaturePlace&>(bytes_place) = place;
  return AccessFeature(simulator, bytes_place, bytes, read, false);
}

}  // namespace

void ExecuteQ7APooling(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kPooling});
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> shape = simulator.TakePendingSetFeature();
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  // Both settings are already taken and the timing record made at this point, so a pooling outside
  // the snapshot leaves nothing pending for the next instruction.
  if (!simulator.snapshot_start) return;

  const Q7PoolingJob job = DecodeQ7Pooling(*inst, *addr, *shape);
  Q7PoolingAccesses accesses = RunQ7PoolingData(simulator, job, AccessPoolingFeature);
  // Until its Check the pooling holds every slice of its input range's columns, in every PE.
  const MarchConfig& config = simulator.march_config();
  const Q7FeaturePlace& in = job.in;
  const uint32_t in_step = config.GetBlockSizeInWords(in.layout, 8) & 0xFFu;
  // This must come after the data has been moved and before the usage mask is made; otherwise the
  // record would show only the slices the walk really read.
  TouchWholeRange(accesses.input, MakeQ7SramRange(in_step, config.slice_height, 4 * in.start_group, in.group_count));
  record.accesses.push_back(ToUsageMask(accesses.input));
  record.accesses.push_back(ToUsageMask(accesses.output));

  const uint32_t h = job.height;
  // An odd height gains a row from the top padding: 7 rows give 4 with it and 3 without.
  const uint32_t rows = job.pad_top ? (h + 1) / 2 : h / 2;
  // The cost is channel groups of 4, times output rows, times output columns in groups of 4, plus
  // 10. With 16 channels, 4 output rows and width 30, the width aligns to 32 and halves to 16, so
  // 4 * 4 * 4 + 10 = 74.
  const uint64_t cycles =
      uint64_t{job.channels / 4} * rows * (AlignCeil<uint32_t>(AlignCeil<uint32_t>(job.width, 8) / 2, 4) / 4) + 10;
  timing.SetBases(cycles, 0);
  timing.name = "pooling";
}

namespace {

namespace conv {
// Fields ending in M1 hold the value less one and get their + 1 where they are read. kKernelW is
// stored as it is, so it can be 0, and the tap count is tested for that.
constexpr size_t kBiasGroup = 0, kSuminS2d = 1, kKernelStride = 2, kChannelStride = 3, kKernelHM1 = 4, kKernelW = 5,
                 kGroupsM1 = 6, kPadLeft = 7, kPadTop = 8, kStrideHM1 = 9, kStrideWM1 = 10, kCompKcp = 11,
                 kLayerType = 12;
}
namespace conv_addr {
// The weights have a start group but no count, so their range runs to the end of SRAM. The bias
// row is here while the bias group is in the convolution instruction itself.
constexpr size_t kBiasRow = 0, kWeightGroup = 1, kWeightRow = 2, kSuminOffset = 3, kSuminCountM1 = 4, kSuminGroup = 5,
                 kSuminRow = 6;
}
namespace output {
// Field 4 is not read by the convolution, hence the gap in the numbering.
constexpr size_t kRelu = 0, kBias = 1, kLayoutTable = 2, kS2dIndex = 3, kMode = 5, kRowStride = 6, kGroupStride = 7,
                 kHeightM1 = 8, kWidthM1 = 9;
}

// The output layout of a layout-table output: by output mode and space-to-depth index.
uint32_t TableOutputLayout(uint32_t mode, uint32_t index) {
  // The row is the output mode and the column the space-to-depth index. Mode 1 has the same layout
  // in both columns, and at() throws on a mode above 2.
  static const std::array<std::array<uint32_t, 2>, 3> kLayouts = {{
      {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D},
      {LAYOUT_NCHW_32C, LAYOUT_NCHW_32C},
      {LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D},
  }};
  return kLayouts.at(mode).at(index);
}

// Going through int8_t extends the sign, so 0xFF becomes -1 and not 255.
std::vector<int16_t> WidenBytes(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> values(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) values[i] = static_cast<int8_t>(bytes[i]);
  return values;
}

// Reverses the bytes of every `width`-byte word: the accelerator keeps these words big-endian.
void SwapWords(std::vector<uint8_t>& bytes, size_t width) {
  // A tail shorter than one word is left as it is. Reversal is its own inverse, so the same call
  // serves the bias coming in and the 32-bit output going out.
  for (size_t at = 0; at + width <= bytes.size(); at += width)
    std::reverse(bytes.begin() + at, bytes.begin() + at + width);
}

// The dimensions passed must be the block-aligned ones that match the size of laid_out, since the
// native buffer gets that same size.
std::vector<uint8_t> ToNative(const std::vector<uint8_t>& laid_out, uint32_t layout, uint32_t element_type,
                              const T4<uint32_t>& dims) {
  std::vector<uint8_t> native(laid_out.size());
  const int32_t status = SimConvertLayoutToNative(native.data(), laid_out.data(), layout, element_type, dims);
  if (status != 0) QXDK_INTERNAL_ERROR("");
  return native;
}

// A normal convolution needs 4 x ceil(T / P) input channels (P the kernel taps), T 8 or, with a
// layout-table output, 4 for a space-to-depth or residual output and 3 otherwise; a fully
// connected one 4 x ceil(16 / P).
bool HasEnoughChannels(uint32_t comp_kcp, uint32_t channels, uint32_t taps, bool layout_table, bool s2d_or_residual) {
  // The division needs at least one tap, so the caller tests for zero first. Without a layout
  // table a 1x1 kernel needs 4 * 8 = 32 channels, but a 3x3 one only 4, as 8 / 9 rounds up to 1.
  // Depthwise has no such minimum.
  if (comp_kcp == 0) {
    const uint32_t t = !layout_table ? 8 : (s2d_or_residual ? 4 : 3);
    return channels >= 4 * ((t + taps - 1) / taps);
  }
  if (comp_kcp == 1) return channels >= 4 * ((16 + taps - 1) / taps);
  return true;
}

}  // namespace

// Operands are read in the order feature, weights, bias and sum-in, each turned into native order,
// then computed as 32-bit values and written back in the output's layout. The usage of all five
// operands is recorded at the end, after the check for conflicts between them.
void ExecuteQ7AConv(Q7Q7ASimulator& simulator, const std::shared_ptr<const BInst>& inst) {
  AccessRecord& record = simulator.StartOutstanding(inst, {InstUnit::kConv});
  const std::shared_ptr<const BInst> addr = simulator.TakePendingSetFeatureAddr();
  const std::shared_ptr<const BInst> conv_addr = simulator.TakeSetting(4);
  const std::shared_ptr<const BInst> shape = simulator.TakePendingSetFeature();
  const std::shared_ptr<const BInst> out = simulator.TakeSetting(5);
  TQFBase& timing = *simulator.tqf_records[simulator.MakeTQFForSim(inst)];
  // All four settings have been taken by now, so a convolution outside the snapshot does not leave
  // them to a later instruction.
  if (!simulator.snapshot_start) return;

  const MarchConfig& config = simulator.march_config();
  const uint32_t comp_kcp = FieldOf(*inst, conv::kCompKcp);
  const uint32_t layer_type = FieldOf(*inst, conv::kLayerType);
  const bool stride_w_one = FieldOf(*inst, conv::kStrideWM1) == 0;
  uint32_t feature_layout = 0, weight_layout = 0, feature_group = 0, output_group = 0;
  ConvKind kind = NORMAL;
  // The kind fixes both layouts and the channels that one group stands for: feature_group on the
  // input side, output_group for the kernels. A column stride other than 1 selects the
  // space-to-depth feature layout, except for the fully connected kind.
  switch (comp_kcp) {
    case 0:
      kind = NORMAL;
      feature_layout = stride_w_one ? LAYOUT_NHCW_8W4C : LAYOUT_NHCW_8W4C_S2D;
      weight_layout = LAYOUT_NCHW_8N4C;
      feature_group = 4;
      output_group = 8;
      break;
    case 1:
      kind = FULLY_CONNECTED;
      feature_layout = LAYOUT_NCHW_32C;
      weight_layout = LAYOUT_NCHW_8N32C;
      feature_group = 32;
      output_group = 8;
      break;
    case 2:
      kind = DEPTHWISE;
      feature_layout = stride_w_one ? LAYOUT_NHCW_16W16C : LAYOUT_NHCW_16W16C_S2D;
      weight_layout = LAYOUT_NCHW_16N;
      feature_group = 16;
      output_group = 16;
      break;
    default:
      QXDK_UNREACHABLE("");
  }
  const bool depthwise = comp_kcp == 2;
  const bool fully_connected = comp_kcp == 1;
  const bool residual = layer_type == 1;
  const bool layout_table = FieldOf(*out, output::kLayoutTable) == 1;
  // ReLU is available only for the 8-bit layout-table output, so a 32-bit output never reaches the
  // clamp below with ReLU set.
  if (FieldOf(*out, output::kRelu) == 1 && !layout_table) AbortInstructionError();
  if (depthwise && FieldOf(*shape, feature::kGroupsM1) != 0) AbortInstructionError();

  const uint32_t kh = FieldOf(*inst, conv::kKernelHM1) + 1;
  const uint32_t kw = FieldOf(*inst, conv::kKernelW);
  const uint32_t groups = FieldOf(*inst, conv::kGroupsM1) + 1;
  const uint32_t in_groups = FieldOf(*shape, feature::kGroupsM1) + 1;
  // A depthwise convolution takes its channels from its own group count, as its feature setting
  // must name a single group. Otherwise 3 feature groups of a normal convolution are 12 channels.
  const uint32_t c_in = depthwise ? groups * 16 : in_groups * feature_group;
  const uint32_t taps = kh * kw;
  const bool s2d_or_residual = FieldOf(*out, output::kS2dIndex) == 1 || residual;
  // The zero test must stay first: HasEnoughChannels divides by the taps.
  if (taps == 0 || !HasEnoughChannels(comp_kcp, c_in, taps, layout_table, s2d_or_residual)) {
    QXDK_INTERNAL_ERROR("not enough channel for convolution");
  }
  const uint32_t output_layout =
      layout_table ? TableOutputLayout(FieldOf(*out, output::kMode), FieldOf(*out, output::kS2dIndex)) : LAYOUT_NCHW_8C;

  ConvComputeData data;
  data.fin_dim = T4<uint32_t>(1, FieldOf(*shape, feature::kHeightM1) + 1, FieldOf(*shape, feature::kWidthM1) + 1, c_in);
  data.fin_aligned_dim = data.fin_dim.AlignCeil(BlockOf(feature_layout));
  // One kernel per output channel: 4 groups are 32 kernels, or 64 when depthwise.
  const uint32_t k = groups * output_group;
  data.weight_dim = T4<uint32_t>(k, kh, kw, depthwise ? 1 : c_in);
  data.weight_aligned_dim = data.weight_dim.AlignCeil(BlockOf(weight_layout));
  // The output width counts units of the feature layout's block width: 8, 1 or 16 columns.
  const uint32_t width_unit = depthwise ? 16 : (fully_connected ? 1 : 8);
  data.fout_dim =
      T4<uint32_t>(1, FieldOf(*out, output::kHeightM1) + 1, (FieldOf(*out, output::kWidthM1) + 1) * width_unit, k);
  data.fout_aligned_dim = data.fout_dim.AlignCeil(BlockOf(output_layout));
  data.stride_h = FieldOf(*inst, conv::kStrideHM1) + 1;
  data.stride_w = FieldOf(*inst, conv::kStrideWM1) + 1;
  data.pad_top = FieldOf(*inst, conv::kPadTop);
  data.pad_left = FieldOf(*inst, conv::kPadLeft);
  // In a depthwise convolution each channel is a group of its own, so one channel goes in and one
  // comes out per group.
  data.group_in_channels = depthwise ? 1 : c_in;
  data.group_out_channels = depthwise ? 1 : k;

  // The feature.
  FeaturePlace feature_place;
  feature_place.layout = feature_layout;
  feature_place.aligned = data.fin_aligned_dim;
  feature_place.start_group = FieldOf(*addr, feature_addr::kInputGroup);
  feature_place.group_count = FieldOf(*addr, feature_addr::kInputCountM1) + 1;
  feature_place.block_offset = FieldOf(*addr, feature_addr::kInputOffset);
  feature_place.row = FieldOf(*addr, feature_addr::kInputRow);
  feature_place.group_stride = FieldOf(*shape, feature::kGroupStride);
  feature_place.row_stride = FieldOf(*shape, feature::kRowStride);
  // The size is checked against SRAM before a buffer of that size is allocated and read.
  CheckQ7OperandFitsSram(simulator, "Conv", "feature", depthwise ? "Conv and SetFeature" : "SetFeature",
                         data.fin_aligned_dim);
  std::vector<uint8_t> feature_bytes(data.fin_aligned_dim.reduceMultiply());
  SramAccessResult feature_result =
      AccessFeature(simulator, feature_place, feature_bytes.data(), true, fully_connected);
  ReportSramAccessError(simulator, feature_result, "feature");
  data.fin_data = WidenBytes(ToNative(feature_bytes, feature_layout, ELEMENT_TYPE_INT8, data.fin_aligned_dim));

  // The weights, from their first slice up to the end of SRAM.
  if (!depthwise && !fully_connected && uint64_t{kh} * kw * c_in > 32767) AbortInstructionError();
  const T4<uint32_t> weight_block = BlockOf(weight_layout);
  const uint32_t weight_step = config.GetBlockSizeInWords(weight_layout, 8) & 0xFFu;
  const uint32_t weight_slice = 4 * FieldOf(*conv_addr, conv_addr::kWeightGroup);
  const SramRange weight_range =
      MakeQ7SramRange(weight_step, config.slice_height, weight_slice, (config.slice_num - weight_slice) / weight_step);
  CheckQ7OperandFitsSram(simulator, "Conv", "weight", "Conv and SetFeature", data.weight_aligned_dim);
  std::vector<uint8_t> weight_bytes(data.weight_aligned_dim.reduceMultiply());
  SramAccessResult weight_result(config, true);
  // Each run is the full kernel window of one block, so 3x3 with blocks of 32 bytes reads 288 at a
  // time. The inner level steps over channel blocks and the outer over kernel blocks, so the two
  // strides must stay in that order.
  weight_result.Combine(simulator.sram_model.Read(
                            weight_bytes.data(), weight_range,
                            SramPosition(static_cast<int32_t>(weight_slice),
                                         static_cast<int32_t>(FieldOf(*conv_addr, conv_addr::kWeightRow))),
                            data.weight_aligned_dim.h * data.weight_aligned_dim.w * weight_block.reduceMultiply(),
                            {data.weight_aligned_dim.c / weight_block.c, data.weight_aligned_dim.n / weight_block.n},
                            {FieldOf(*inst, conv::kChannelStride), FieldOf(*inst, conv::kKernelStride)}, 1),
                        1);
  ReportSramAccessError(simulator, weight_result, "weight");
  data.weight_data = WidenBytes(ToNative(weight_bytes, weight_layout, ELEMENT_TYPE_INT8, data.weight_aligned_dim));

  // The encoded bias words, big-endian in SRAM.
  SramAccessResult bias_result(config, true);
  // Stays null without a bias. The clamp and scale settings below are then skipped, and a residual
  // convolution ends in an internal error, as it has nowhere to put its sum-in.
  std::shared_ptr<conv_kernel::PostProcess> post_process;
  if (FieldOf(*out, output::kBias) != 0) {
    uint32_t bias_bits = 0;
    if (qxrtGetElementBitSize(&bias_bits, config.conv_config.bias_element_type) != 0) QXDK_INTERNAL_ERROR("");
    const uint32_t bias_bytes = bias_bits / 8;
    const T4<uint32_t> bias_dim(k, 1, 1, 1);
    const T4<uint32_t> bias_aligned = bias_dim.AlignCeil(BlockOf(LAYOUT_NHWC_4N));
    const uint32_t bias_step = config.GetBlockSizeInWords(LAYOUT_NHWC_4N, bias_bits) & 0xFFu;
    const uint32_t bias_slice = 4 * FieldOf(*inst, conv::kBiasGroup);
    const SramRange bias_range =
        MakeQ7SramRange(bias_step, config.slice_height, bias_slice, (config.slice_num - bias_slice) / bias_step);
    std::vector<uint8_t> bias_raw(uint64_t{bias_aligned.n} * bias_bytes);
    bias_result.Combine(
        simulator.sram_model.Read(bias_raw.data(), bias_range,
                                  SramPosition(static_cast<int32_t>(bias_slice),
                                               static_cast<int32_t>(FieldOf(*conv_addr, conv_addr::kBiasRow))),
                                  static_cast<uint32_t>(bias_raw.size()), {1}, {0}, 1),
        1);
    ReportSramAccessError(simulator, bias_result, "bias");
    std::vector<uint8_t> words = ToNative(bias_raw, LAYOUT_NHWC_4N, config.conv_config.bias_element_type, bias_aligned);
    // The words must be in host order before the copies below reinterpret them as integers, which
    // relies on a little-endian host.
    SwapWords(words, bias_bytes);
    // The configured bias type decides between 64-bit and 32-bit encoded words, one per output
    // channel, and each width has its own GetConvPostProcess overload.
    if (bias_bytes == 8) {
      std::vector<uint64_t> encoded(k);
      std::memcpy(encoded.data(), words.data(), encoded.size() * 8);
      post_process = config.GetConvPostProcess(nullptr, encoded);
    } else {
      std::vector<uint32_t> encoded(k);
      std::memcpy(encoded.data(), words.data(), encoded.size() * 4);
      post_process = config.GetConvPostProcess(nullptr, encoded);
    }
  }

  // The output's place, shared by the sum-in.
  const auto output_place = [&](uint32_t layout, uint32_t start_group, uint32_t count, uint32_t offset, uint32_t row,
                                uint32_t bits) {
    FeaturePlace place;
    place.layout = layout;
    // The alignment follows the layout passed in, because the sum-in may be space-to-depth while
    // the output is not. The walk's strides are the output's in both cases.
    place.aligned = data.fout_dim.AlignCeil(BlockOf(layout));
    place.element_bits = bits;
    place.start_group = start_group;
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
    // The sum-in shares the output's mode but has its own space-to-depth index, held in the
    // convolution instruction.
    const uint32_t sumin_layout = TableOutputLayout(FieldOf(*out, output::kMode), FieldOf(*inst, conv::kSuminS2d));
    const FeaturePlace place = output_place(
        sumin_layout, FieldOf(*conv_addr, conv_addr::kSuminGroup), FieldOf(*conv_addr, conv_addr::kSuminCountM1) + 1,
        FieldOf(*conv_addr, conv_addr::kSuminOffset), FieldOf(*conv_addr, conv_addr::kSuminRow), 8);
    CheckQ7OperandFitsSram(simulator, "Conv", "sum-in", "SetOutput", place.aligned);
    std::vector<uint8_t> sumin_bytes(place.aligned.reduceMultiply());
    sumin_result = AccessFeature(simulator, place, sumin_bytes.data(), true, false);
    ReportSramAccessError(simulator, sumin_result, "sumin");
    const std::vector<uint8_t> native = ToNative(sumin_bytes, sumin_layout, ELEMENT_TYPE_INT8, place.aligned);
    if (post_process == nullptr) QXDK_INTERNAL_ERROR("");
    post_process->sumin_data.assign(native.size(), 0);
    // The sign is extended here as for the features, so that the post-process adds values from
    // -128 to 127.
    for (size_t i = 0; i < native.size(); ++i) post_process->sumin_data[i] = static_cast<int8_t>(native[i]);
    post_process->sumin_aligned_dim = place.aligned;
  }

  ConvPadding padding;
  padding.top = static_cast<int32_t>(data.pad_top);
  padding.left = static_cast<int32_t>(data.pad_left);
  // Only the status of the alignment is used, as the test of whether the kernel and padding go
  // together.
  if (!config.GetConvInputAlignment(kind, static_cast<int32_t>(kh), static_cast<int32_t>(kw), padding, false).Ok()) {
    std::fflush(stdout);
    std::fprintf(stderr, "Invalid convolution kernel and padding\n");
    AbortInstructionError();
  }
  if (residual && fully_connected) {
    ReportUnsupportedModel("resnet convolution (", "unknown_feature", ") cannot be fully-connected");
  }
  if (!HasEnoughChannels(comp_kcp, c_in, taps, layout_table, s2d_or_residual)) QXDK_INTERNAL_ERROR("");
  if (post_process != nullptr && !layout_table) {
    // The output scale applies to outputs of at most 16 bits: a 32-bit output keeps the sum as
    // the bias and the shifts leave it, whatever the scale field of its bias words holds.
    auto* conv_pp = dynamic_cast<Q7Q7AConfig::Q7Q7AConvPostProcess*>(post_process.get());
    if (conv_pp == nullptr) QXDK_INTERNAL_ERROR("");
    conv_pp->enable_out_scale = false;
  }
  if (post_process != nullptr) {
    // The output's clamp: int8 outputs saturate to 8 bits, from 0 with ReLU.
    const bool relu = FieldOf(*out, output::kRelu) == 1;
    // An 8-bit output is held to -128 to 127, or 0 to 127 with ReLU, while a 32-bit one gets the
    // full int32 range and so is not clamped.
    post_process->saturate_max = layout_table ? 127 : std::numeric_limits<int32_t>::max();
    post_process->saturate_min = relu ? 0 : (layout_table ? -128 : std::numeric_limits<int32_t>::min());
  }
  data.post_process = post_process;
  CheckQ7OperandFitsSram(simulator, "Conv", "output", "SetOutput", data.fout_aligned_dim, layout_table ? 8 : 32);
  const std::vector<int32_t> computed = ComputeConvParallel<int32_t>(data, Roi(T4<int32_t>(0, 0, 0, 0), data.fout_dim));

  // The output: 32-bit words big-endian, or bytes for a layout-table output.
  const uint32_t out_bits = layout_table ? 8 : 32;
  // The layout conversion runs on 32-bit values for both output widths; the narrowing to bytes
  // comes after it.
  std::vector<uint8_t> laid_out(computed.size() * 4);
  if (SimConvertLayout(laid_out.data(), output_layout, computed.data(), ELEMENT_TYPE_INT32, data.fout_aligned_dim) !=
      0) {
    QXDK_INTERNAL_ERROR("");
  }
  std::vector<uint8_t> out_bytes;
  if (out_bits == 32) {
    SwapWords(laid_out, 4);
    out_bytes = std::move(laid_out);
  } else {
    out_bytes.resize(computed.size());
    // The lowest byte of each little-endian word is the 8-bit value: -3 is 0xFFFFFFFD and leaves
    // 0xFD.
    for (size_t i = 0; i < out_bytes.size(); ++i) out_bytes[i] = laid_out[4 * i];
  }
  const FeaturePlace place = output_place(
      output_layout, FieldOf(*addr, feature_addr::kOutputGroup), FieldOf(*addr, feature_addr::kOutputCountM1) + 1,
      FieldOf(*addr, feature_addr::kOutputOffset), FieldOf(*addr, feature_addr::kOutputRow), out_bits);
  SramAccessResult output_result(config, false);
  if (out_bits == 32) {
    // As on the first chip, the 32-bit words go out as one run from the output's position.
    const uint32_t step = config.GetBlockSizeInWords(output_layout, 32) & 0xFFu;
    // The single run uses the output's range, row and offset but not its group and row strides,
    // unlike the 8-bit branch, which walks with both.
    const SramRange range = MakeQ7SramRange(step, config.slice_height, 4 * place.start_group, place.group_count);
    const SramPosition start(static_cast<int32_t>(range.slice_id + step * place.block_offset),
                             static_cast<int32_t>(place.row));
    output_result = simulator.sram_model.Write(out_bytes.data(), range, start,
                                               CheckedCast<uint32_t>(uint64_t{out_bytes.size()}), {1}, {0}, 1);
  } else {
    output_result = AccessFeature(simulator, place, out_bytes.data(), false, false);
  }
  ReportSramAccessError(simulator, output_result, "output");

  // The compiler writes a residual convolution's output over its sum-in, which the unit reads
  // first; every other pair of operands must keep to slices of its own.
  CheckSramAccessConflicts(simulator, {&feature_result, &weight_result, &bias_result, &sumin_result, &output_result},
                           {"feature", "weight", "bias", "sumin", "output"}, {{"sumin", "output"}});
  // The five results go in with a fixed order. A convolution without bias or sum-in still adds an
  // entry for each, made from the result as it was constructed.
  for (const SramAccessResult* result :
       {&feature_result, &weight_result, &bias_result, &sumin_result, &output_result}) {
    record.accesses.push_back(ToUsageMask(*result));
  }

  // The width counts units of the layout, not columns, so one pass covers a whole unit. Height 10,
  // 8 units, a 3x3 kernel and 4 groups give 10 * 8 * 9 * 4 = 2880.
  uint64_t f =
      uint64_t{FieldOf(*out, output::kHeightM1) + 1} * (FieldOf(*out, output::kWidthM1) + 1) * kw * kh * groups;
  if (layer_type == 0 || layer_type == 1) {
    if (comp_kcp == 0) {
      // Each input group needs a pass of its own, so with 2 of them the 2880 above become 5760 and
      // the total 5790 cycles.
      f *= in_groups;
    } else if (comp_kcp == 1) {
      // The fully connected cost replaces the product above, because the output's height and width
      // play no part in it.
      f = uint64_t{kw} * kh * groups * in_groups;
    } else {
      QXDK_INTERNAL_ERROR("wrong layer_type and comp_kcp combination");
    }
  } else if (layer_type != 2) {
    QXDK_INTERNAL_ERROR("wrong layer_type");
  }
  const uint64_t cycles = f + 30;
  // The second base grows with the cycles, at two operations for every multiply-accumulate the
  // configured modules and PEs could perform in each.
  timing.SetBases(cycles, cycles * 2 * config.conv_config.module_num * config.macs_per_cycle * config.pe_num);
  timing.name = "conv";
}

}  // namespace qxdk
