// The convolution unit of the second-generation hardware model: the operands of one go word
// gathered from SRAM (input, the weights of each sub-kernel, bias, sum-in and the post-process
// limits), the lookup table the unit keeps, and the execution of every mode with its sub-kernel
// partial sums and its output written back to SRAM.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/layout_helpers.h"
#include "common/lut_attr.h"
#include "common/native_layout_conversion.h"
#include "common/report.h"
#include "common/tqf_base.h"
#include "hwmodel/conv_compute.h"
#include "hwmodel/feature_access.h"
#include "hwmodel/feature_io.h"
#include "hwmodel/lut_compute.h"
#include "hwmodel/sram_record.h"
#include "hwmodel/v31_modules.h"
#include "hwmodel/v31_simulator.h"
#include "hwmodel/v31_unit_support.h"
#include "inst/tensor.h"
#include "isa/v31/v31_encoder_checks.h"
#include "march/interface/conv_unit_records.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {

namespace {

// These codes are compared with the results of GetHardwareBitWidthIndex and passed to the block
// and layout lookups, so they must keep the numbering those functions use.
constexpr uint32_t kInt4 = 13;
constexpr uint32_t kInt8 = 1;
constexpr uint32_t kInt16 = 2;
constexpr uint32_t kInt32 = 3;
// A loaded table must have exactly this many 16-bit entries; LoadLookupTable checks it on loading
// and RunConvolution again before use.
constexpr uint32_t kLutEntries = 76;
constexpr uint32_t kLutLayout = 136;
// The bias layout depends on sum-in: this one holds 32-bit words, the plain one 64-bit words.
constexpr uint32_t kSuminBiasLayout = 19;
constexpr uint32_t kPlainBiasLayout = 99;

// Uses division rather than a bit mask, so the unit need not be a power of two, but it must not be
// 0. AlignUp(5, 4) gives 8.
uint32_t AlignUp(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

uint32_t BitsOfType(uint32_t element_type) {
  switch (element_type) {
    case kInt4:
      return 4;
    case kInt8:
      return 8;
    case kInt16:
      return 16;
    case kInt32:
      return 32;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", element_type);
  }
}

// The cast also yields null for an empty post_process, so callers must have created the record
// first, through FillBiasInfo or the fallback in SetupPostProcess.
V31ConvPostProcess& Record(ConvComputeData& data) {
  auto* record = dynamic_cast<V31ConvPostProcess*>(data.post_process.get());
  QXDK_CHECK(record != nullptr, "the convolution unit's post-process record is not a second-generation one");
  return *record;
}

// The 4-bit pad value: both halves of the register byte must hold it.
int8_t Int4PadValue(int8_t byte) {
  // 0xFF gives -1 and 0x77 gives 7, while 0x7F is an error because its halves differ.
  const auto raw = static_cast<uint8_t>(byte);
  if ((raw & 0xF) != (raw >> 4)) QXDK_INTERNAL_ERROR("fin int4 pad value are two int4 values, must be identical");
  const int32_t low = raw & 0xF;
  return static_cast<int8_t>(low >= 8 ? low - 16 : low);
}

// Widens to one int8 per element, the form in which the output switch passes 4-bit values to
// WriteFeatureToSram.
std::vector<int8_t> Int4Values(const std::vector<int4>& values) {
  std::vector<int8_t> out;
  out.reserve(values.size());
  for (const int4& value : values) out.push_back(value.value);
  return out;
}

}  // namespace

// ---- Operand assembly ----

uint32_t V31ConvModule::WeightLayoutSeries() const {
  // The weight layout, the bias channel rounding and the big-kernel row check all use this series,
  // so they stay consistent with each other. The argument order differs from the flag numbering.
  return isa::GetConvComputeMode(conv.GetFinFullBlockW(), conv.GetConvFlag1(), conv.GetConvFlag2(), conv.GetConvFlag0(),
                                 conv.GetConvFlag3());
}

// Loads one sub-kernel's weights from SRAM into natural order and sets the stride, dilation and
// padding that go with them. Each call replaces the weight fields of the previous one, so the
// convolution for a sub-kernel must run before the next is loaded.
void V31ConvModule::FillWeightInfo(ConvComputeData& data, uint32_t sub_kernel_id) {
  // The register holds the number of sub-kernels minus one, so the id may equal it.
  QXDK_ASSERT(sub_kernel_id < conv.GetSubKernelCount() + 1);
  const MarchConfig& config = owner->march_config();
  const isa::V31ConvSubKernel& sub = sub_kernels[sub_kernel_id];
  const uint32_t kernel_h = sub.GetKernelHMinus1() + 1;
  const uint32_t kernel_w = sub.GetKernelWMinus1() + 1;
  const bool depthwise = conv.GetConvFlag0();
  // The width of the weights follows the input's element type; there is no separate weight type,
  // and weight_range describes the sum-in operand instead.
  const uint32_t fin_type = GetHardwareBitWidthIndex(*this, fin_range, {4, 8});
  const uint32_t series = WeightLayoutSeries();
  // The layout is looked up for 8-bit elements even with 4-bit weights, because those are handled
  // as packed bytes with two weights in each.
  const uint32_t layout = config.GetLayoutBySeriesAndElementType(series, kInt8, 3);
  T4<uint32_t> block = GetBlockShape(series, kInt8);
  // Outside depthwise mode the channel block is widened to a multiple of the input's 8-bit channel
  // block.
  if (!depthwise) block.c = AlignUp(block.c, GetBlockShape(conv.GetFinFullBlockW() ? 1 : 0, kInt8).c);
  const uint32_t channels = depthwise ? 1 : data.fin_dim.c;
  const T4<uint32_t> weight_dims(data.fout_dim.c, kernel_h, kernel_w, channels);
  // Two 4-bit weights share a byte, so 5 channels are rounded to 6 and take 3 bytes.
  const uint32_t stored = fin_type == kInt4 ? AlignUp(channels, 2) / 2 : channels;
  // The kernel's height and width are folded into one axis of taps: a 3x3 kernel has 9. The region
  // is then rounded up to whole blocks, as it is read from SRAM.
  const T4<uint32_t> region = T4<uint32_t>(data.fout_dim.c, 1, kernel_h * kernel_w, stored).AlignCeil(block);
  const uint32_t start_slice = sub.GetWeightSliceIdDiv4() * 4;
  const T4<uint32_t> strides(sub.GetWeightStrideN(), 0xffffffff, 0xffffffff, sub.GetWeightStrideC());
  const SramAccessSegment placement =
      BuildMultiOffsetSramAccess(*this, region, layout, 8, start_slice, sub.GetWeightSliceOffset(), strides);
  // A slice is 64 bits wide, so a block of 256 byte elements spans 32 slices and must start at a
  // multiple of 32. The floor of 1 keeps the modulo valid for blocks smaller than a slice.
  const uint32_t block_elements = GetLayoutBlockShape(layout).reduceMultiply();
  if (start_slice % std::max(1u, block_elements * 8 / 64) != 0) QXDK_INTERNAL_ERROR("illegal weight start slice");
  const std::vector<int8_t> bytes = ReadFeatureFromSram<int8_t>(*this, "weight&bias", region, layout, placement, true);
  std::vector<int8_t> natural;
  // Both branches must leave one int8 per weight in natural, without block padding; the size check
  // below relies on it.
  if (fin_type == kInt8) {
    config.ReorderAlignedWeightData(bytes, region, layout, weight_dims, &natural);
  } else {
    config.ReorderWeightData(std::vector<uint8_t>(bytes.begin(), bytes.end()), region, layout, weight_dims, &natural);
  }
  QXDK_CHECK(natural.size() == weight_dims.reduceMultiply(), "reordered weights do not fill the kernel");
  data.weight_data.assign(natural.begin(), natural.end());
  data.weight_dim = weight_dims;
  data.weight_aligned_dim = weight_dims;
  data.stride_h = data.stride_w = conv.GetConvFlag2() ? 2 : 1;
  data.dilation_h = data.dilation_w = 1;
  // The sub-kernel's input offsets are kept 2 above the first input row and column it reads.
  data.pad_top = 2 - sub.GetOffsetH();
  // An offset of 2 means no padding, 0 means two padded columns, and 3 gives -1, which starts the
  // kernel one column inside the input.
  data.pad_left = 2 - sub.GetOffsetW();
  // The same register byte serves both widths: a full int8, or two equal 4-bit halves.
  data.pad_value = fin_type == kInt8 ? static_cast<int8_t>(conv.GetConvReservedB())
                                     : Int4PadValue(static_cast<int8_t>(conv.GetConvReservedB()));
}

// Creates the post-process record that FillSuminInfo and SetupPostProcess then modify. It rejects
// an existing record because building a new one would discard their changes.
void V31ConvModule::FillBiasInfo(ConvComputeData& data) {
  if (data.post_process) QXDK_INTERNAL_ERROR("FillBiasInfo must be called first before others modifying PP");
  V31Simulator& simulator = Simulator31();
  const MarchConfig& config = simulator.march_config();
  const bool has_sumin = conv.GetSuminEnable();
  uint32_t channels = AlignUp(data.fout_dim.c, GetLayoutBlockShapeForType(config, WeightLayoutSeries(), kInt8).n);
  T4<uint32_t> region(channels, 1, 1, 1);
  // With sum-in, each channel takes four 32-bit words, with the channels rounded up to a multiple
  // of 8; otherwise one 64-bit word per channel is read.
  if (has_sumin) region = T4<uint32_t>(AlignUp(channels, 8), 1, 1, 4);
  const uint32_t layout = has_sumin ? kSuminBiasLayout : kPlainBiasLayout;
  const uint32_t word_bits = has_sumin ? 32 : 64;
  const uint32_t start_slice = conv.GetBiasSliceIdDiv4() * 4;
  const uint32_t block_elements = GetLayoutBlockShape(layout).reduceMultiply();
  // The same start rule as for weights, with the word size in place of 8 bits: a block of 32 words
  // of 64 bits must start at a multiple of 32 slices.
  if (start_slice % std::max(1u, word_bits * block_elements / 64) != 0) {
    QXDK_INTERNAL_ERROR("illegal bias start slice");
  }
  const T4<uint32_t> no_strides(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff);
  const SramAccessSegment placement =
      BuildMultiOffsetSramAccess(*this, region, layout, word_bits, start_slice, conv.GetBiasSliceOffset(), no_strides);
  if (has_sumin) {
    const std::vector<int32_t> words =
        ReadFeatureFromSram<int32_t>(*this, "weight&bias", region, layout, placement, true);
    // weight_range carries the type of the sum-in operand, not of the weights.
    const bool sumin_32bit = weight_range.GetElementType() == isa::element_type_t::BITS_32;
    data.post_process = config.BuildV31PostProcessFromInt32Bias(
        nullptr, std::vector<uint32_t>(words.begin(), words.end()), sumin_32bit);
    return;
  }
  if (config.march == kMarchV3E && block_elements / 8 == 32) {
    QXDK_INTERNAL_ERROR("v31e shall not have slice num 32 layout");
  }
  // The 64-bit words come straight from the SRAM image, in the order the placement walks them.
  const T4<uint32_t> aligned = region.AlignCeil(GetLayoutBlockShape(layout));
  // Slices are 8 bytes wide, so this is the byte length of one row of the access; multiplied by
  // the loop counts it gives all the bytes that the placement walks.
  const uint32_t row_bytes = uint32_t{placement.range.slice_width} * 8;
  uint64_t walked = row_bytes;
  for (uint32_t count : placement.counts) walked *= count;
  // The buffer must be large enough for both users: the SRAM read, which fills the walked bytes,
  // and the layout conversion, which reads the whole aligned region.
  std::vector<uint8_t> raw(std::max<uint64_t>(walked, uint64_t{aligned.reduceMultiply()} * 8), 0);
  // This path calls the SRAM model directly, so it keeps the access records itself: they are
  // opened here, and the result is combined and verified after the conversion.
  AddSramReadRecords({"weight&bias"});
  const SramAccessResult result =
      simulator.sram_model.Read(raw.data(), placement.range, placement.position, row_bytes, placement.counts,
                                placement.strides, placement.max_loop_count);
  SramReadTotal(CurrentTimingRecord(*this)) += result.byte_count;
  if (!result.loop_counts.empty() && result.loop_counts[0] > placement.max_loop_count) AbortInstructionError();
  std::vector<int64_t> native(aligned.reduceMultiply());
  if (ConvertLayoutToNative(native.data(), raw.data(), layout, ELEMENT_TYPE_INT64, aligned) != 0) {
    QXDK_INTERNAL_ERROR("cannot convert the bias words to the native layout");
  }
  std::vector<uint64_t> words;
  // Alignment may have added channels beyond the region; only the region's own are passed on, in
  // channel order.
  for (uint32_t c = 0; c < region.n; ++c) {
    words.push_back(static_cast<uint64_t>(native[T4<uint32_t>::GetLinearIndex(aligned, {c, 0, 0, 0})]));
  }
  ReportSramAccessError(simulator, result, "weight&bias");
  sram_access_records.at("weight&bias").Combine(result, placement.max_loop_count);
  VerifySramRecordData(simulator, simulator.sram_read_records);
  // The cast gives null if the march returns another kind of record, which the check below
  // catches.
  data.post_process = std::dynamic_pointer_cast<V31ConvPostProcess>(config.GetConvPostProcess(nullptr, words));
  QXDK_CHECK(data.post_process != nullptr, "the march made no second-generation post-process record");
}

// Reads the sum-in operand into the post-process record, in the output's dimensions. It needs the
// record from FillBiasInfo and does nothing when sum-in is off.
void V31ConvModule::FillSuminInfo(ConvComputeData& data) {
  if (!conv.GetSuminEnable()) return;
  const MarchConfig& config = owner->march_config();
  // The sum-in reuses the weight_range and weight_stride registers; the weights themselves are
  // located by the sub-kernel registers.
  const uint32_t type = GetHardwareBitWidthIndex(*this, weight_range, {4, 8, 32});
  // Sum-in is laid out in the output's series, so both use the same kind of block, though the
  // element widths may differ.
  const uint32_t series = conv.GetFoutFullBlockW() ? 1 : 0;
  const uint32_t layout = config.GetLayoutBySeries(series, BitsOfType(type));
  // A 32-bit sum-in cannot be combined with full-width output blocks.
  if (type == kInt32 && conv.GetFoutFullBlockW()) AbortInstructionError();
  if (!IsSliceAlignedStart(layout, type, weight_range.GetRangeSliceId())) {
    QXDK_INTERNAL_ERROR("illegal sumin start slice");
  }
  QXDK_ASSERT(data.post_process != nullptr && "conv_pp");
  V31ConvPostProcess& record = Record(data);
  // data.fout_dim must already be set. It is rounded again because the sum-in type can have
  // another block shape than the output type.
  const T4<uint32_t> dims = data.fout_dim.AlignCeil(GetBlockShape(series, type));
  record.sumin_aligned_dim = dims;
  const T4<uint32_t> origin(0, 0, 0, 0);
  switch (type) {
    case kInt4: {
      const auto values =
          V31ReadFeatureUnaligned<int4>(*this, "sumin", dims, series, weight_range, weight_stride, origin);
      record.sumin_data.assign(values.begin(), values.end());
      break;
    }
    case kInt8: {
      const auto values =
          V31ReadFeatureUnaligned<int8_t>(*this, "sumin", dims, series, weight_range, weight_stride, origin);
      record.sumin_data.assign(values.begin(), values.end());
      break;
    }
    case kInt32:
      record.sumin_data =
          V31ReadFeatureUnaligned<int32_t>(*this, "sumin", dims, series, weight_range, weight_stride, origin);
      break;
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
  // For 4-bit and 8-bit sum-in, a shift outside -13..22 is replaced by 0, not clamped: 23 becomes
  // 0, not 22. Shifts for 32-bit sum-in stay as decoded.
  if (type != kInt32) {
    for (int8_t& shift : record.sumin_rshift) {
      if (shift < -13 || shift > 22) shift = 0;
    }
  }
}

void V31ConvModule::SetupPostProcess(ConvComputeData& data) {
  // Only a caller that skipped FillBiasInfo gets an empty record here; RunConvolution always
  // arrives with one.
  if (!data.post_process) data.post_process = owner->march_config().MakeEmptyV31PostProcess();
  V31ConvPostProcess& record = Record(data);
  record.enable_out_scale = conv.GetOutputScaleEnable();
  record.enable_rounding = conv.GetConvFlag10();
  uint32_t type = GetHardwareBitWidthIndex(*this, fout_range, {4, 8, 16, 32});
  if (type == kInt4 && conv.GetConvFlag0()) AbortInstructionError();
  if (conv.GetFoutFullBlockW() && (type == kInt16 || type == kInt32)) AbortInstructionError();
  // This flag narrows 8-bit output to the 4-bit range. RunConvolution makes the same change to its
  // own type afterwards, so the limits and the written elements agree.
  if (type == kInt8 && conv.GetConvFlag11()) type = kInt4;
  const bool relu = conv.GetConvFlag9();
  int32_t low = 0;
  int32_t high = 0;
  // With a lookup table the sums are its 16-bit input, so they saturate to 16 bits whatever the
  // output type is.
  if (conv.GetConvPass() == 1) {
    low = -32768;
    high = 32767;
  } else {
    switch (type) {
      case kInt4:
        low = -8, high = 7;
        break;
      case kInt8:
        low = -128, high = 127;
        break;
      case kInt16:
        low = -32768, high = 32767;
        break;
      default:
        low = INT32_MIN, high = INT32_MAX;
        break;
    }
  }
  // Only the lower limit moves: 8-bit output with this flag is limited to 0..127.
  record.saturate_min = relu ? 0 : low;
  record.saturate_max = high;
  if (record.enable_out_scale) {
    // As with the sum-in shifts, a value above 17 becomes 0 instead of being clamped, and only
    // when output scaling is on.
    for (uint8_t& shift : record.accu_rshift) {
      if (shift > 17) shift = 0;
    }
  }
}

// ---- Execution ----

void V31ConvModule::Execute() {
  V31Simulator& simulator = Simulator31();
  const MarchConfig& config = simulator.march_config();
  // This march accepts neither 4-bit operands, the flag that narrows output to 4 bits, module 7
  // nor ConvFlag3.
  if (config.march == kMarchV3E) {
    const auto bits4 = isa::element_type_t::BITS_4;
    if (module_id == 7 || conv.GetConvFlag3() || fout_range.GetElementType() == bits4 ||
        fin_range.GetElementType() == bits4 || weight_range.GetElementType() == bits4 || conv.GetConvFlag11()) {
      AbortInstructionError();
    }
  }
  const uint32_t repeat = GetRepeatCount();
  // A zero repeat skips everything, including a table load.
  if (repeat == 0) return;
  const uint32_t mode = conv.GetConvPass();
  // Mode 0 convolves, mode 1 convolves and then maps the sums through the stored table, mode 2
  // only loads that table, and mode 3 does nothing here.
  if (mode == 2) return LoadLookupTable();
  if (mode == 3) return;
  if (mode == 4) QXDK_INTERNAL_ERROR("invalid conv mode in simulator!");
  if (mode > 4) QXDK_INTERNAL_ERROR("only normal andrun with lut conv should come here.");
  RunConvolution(repeat, mode == 1);
}

// Loads the table into lut_table, where it stays for later mode 1 runs; those abort if no table
// was loaded before.
void V31ConvModule::LoadLookupTable() {
  const uint32_t saved = repeat.GetRepeatRegister();
  QXDK_ASSERT(saved <= 15 && "v <= 15");
  // The repeat register is set to 15 for the duration of the read and restored right after it,
  // before the size check, so later steps see the instruction's own value.
  repeat.SetRepeatRegister(15);
  AddSramReadRecords({"lut_table"});
  const T4<uint32_t> dims(1, 1, 1, kLutEntries);
  // The table's address comes from the bias slice registers, which this mode does not need for a
  // bias.
  const SramAccessSegment placement =
      BuildMultiOffsetSramAccess(*this, dims, kLutLayout, 16, conv.GetBiasSliceIdDiv4() * 4, conv.GetBiasSliceOffset(),
                                 T4<uint32_t>(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff));
  std::vector<int16_t> values = ReadFeatureFromSram<int16_t>(*this, "lut_table", dims, kLutLayout, placement, true);
  repeat.SetRepeatRegister(saved);
  if (values.size() != kLutEntries) QXDK_INTERNAL_ERROR();
  lut_table = std::move(values);
}

void V31ConvModule::CheckSubKernelLimit() const {
  const uint32_t limit = conv.GetConvReservedA();
  // A limit of 0 turns the check off.
  if (limit == 0) return;
  ConvWaitInput input;
  input.dws = conv.GetConvFlag0();
  input.s2 = conv.GetConvFlag2();
  input.fin_w2 = conv.GetFinFullBlockW();
  input.fout_w2 = conv.GetFoutFullBlockW();
  input.use_second_type = conv.GetSuminEnable();
  input.sub_kernel_count_minus_one = conv.GetSubKernelCount();
  for (const isa::V31ConvSubKernel& sub : sub_kernels) {
    bool any_set = false;
    // A sub-kernel with none of its ten fields set is taken as absent and left out of the count.
    for (uint32_t field = 0; field < 10; ++field) any_set = any_set || sub.IsFieldSet(field);
    if (!any_set) continue;
    input.sub_kernels_minus_one.emplace_back(sub.GetKernelHMinus1(), sub.GetKernelWMinus1());
  }
  // These are the raw range types, not the codes from GetHardwareBitWidthIndex used elsewhere
  // here. The second element size is that of the sum-in.
  input.mode = static_cast<uint32_t>(fin_range.GetElementType());
  input.element_size_first = static_cast<uint32_t>(fout_range.GetElementType());
  input.element_size_second = static_cast<uint32_t>(weight_range.GetElementType());
  input.extent_minus_one = fin_size.GetSizeC();
  // The limit is inclusive: a count equal to it passes.
  if (owner->march_config().CountConvSubKernels(input) > limit) AbortInstructionError();
}

// Fixes the output and input shapes, reads the input once, accumulates the sub-kernels one by one,
// and applies bias, sum-in and limits with the last one. The table lookup, if requested, comes
// after that and before the write to SRAM.
void V31ConvModule::RunConvolution(uint32_t repeat_count, bool with_lut) {
  CheckSubKernelLimit();
  const bool depthwise = conv.GetConvFlag0();
  const bool stride2 = conv.GetConvFlag2();
  const bool fin_wide = conv.GetFinFullBlockW();
  const bool fout_wide = conv.GetFoutFullBlockW();
  if (depthwise && fout_size.GetSizeC() != fin_size.GetSizeC()) AbortInstructionError();
  if (with_lut) {
    if (lut_table.empty()) AbortInstructionError();
    if (lut_table.size() != kLutEntries) QXDK_INTERNAL_ERROR();
  }
  AddSramReadRecords({"fin", "weight&bias", "sumin"});
  AddSramAccessRecords({"fout"}, false);

  ConvComputeData data;
  if (fout_range.GetRangeSize() == 0) AbortInstructionError();
  uint32_t fout_type = GetHardwareBitWidthIndex(*this, fout_range, {4, 8, 16, 32});
  // Table results are at most 16 bits wide, so the 32-bit output case below does not deal with a
  // table.
  if (with_lut && fout_type == kInt32) AbortInstructionError();
  const uint32_t fout_series = fout_wide ? 1 : 0;
  const uint32_t fout_layout = owner->march_config().GetLayoutBySeries(fout_series, BitsOfType(fout_type));
  if (!IsSliceAlignedStart(fout_layout, fout_type, fout_range.GetRangeSliceId())) {
    QXDK_INTERNAL_ERROR("illegal fout start slice");
  }
  T4<uint32_t> fout_block = GetBlockShape(fout_series, fout_type);
  // In these combinations the output is rounded to half a block in width: with a block width of 4,
  // a width of 5 becomes 6 instead of 8.
  if (fout_wide && (!fin_wide || stride2)) fout_block.w /= 2;
  // The size registers hold each extent minus one. The result is rounded up to blocks, so the
  // convolution also computes the padding elements.
  const T4<uint32_t> fout_extent =
      T4<uint32_t>(repeat_count, fout_size.GetSizeH() + 1, fout_size.GetSizeW() + 1, fout_size.GetSizeC() + 1)
          .AlignCeil(fout_block);
  // Using one shape for the output and the initial sums lets each partial result be fed back
  // without reshaping.
  data.fout_dim = data.fout_aligned_dim = data.init_aligned_dim = fout_extent;
  data.group_out_channels = depthwise ? 1 : fout_extent.c;

  if (fin_range.GetRangeSize() == 0) AbortInstructionError();
  const uint32_t fin_type = GetHardwareBitWidthIndex(*this, fin_range, {8, 4});
  const uint32_t fin_series = fin_wide ? 1 : 0;
  const uint32_t fin_layout = owner->march_config().GetLayoutBySeries(fin_series, BitsOfType(fin_type));
  if (!IsSliceAlignedStart(fin_layout, fin_type, fin_range.GetRangeSliceId())) {
    QXDK_INTERNAL_ERROR("illegal fin start slice");
  }
  // Runs with more than one sub-kernel need an input range whose size is a power of two.
  if (conv.GetSubKernelCount() > 0 && !fin_range.GetRangeSizePow2()) {
    QXDK_INTERNAL_ERROR("big kernel fin range size must be power of 2.");
  }
  // Rejected combinations: depthwise with 4-bit input, stride 2 without full-width input blocks,
  // and depthwise with stride 2 or full-width input but without full-width output.
  if ((depthwise && fin_type == kInt4) || (depthwise && stride2 && !fin_wide) ||
      (depthwise && (stride2 || fin_wide) && !fout_wide) || (!depthwise && stride2 && !fin_wide)) {
    AbortInstructionError();
  }
  const T4<uint32_t> fin_block = GetBlockShape(fin_series, fin_type);
  const uint32_t fin_channels = AlignUp(fin_size.GetSizeC() + 1, fin_block.c);
  data.group_in_channels = depthwise ? 1 : fin_channels;
  // Only the channels are rounded here; fin_aligned_dim also rounds the other axes, and that
  // larger region is what gets read.
  data.fin_dim = T4<uint32_t>(repeat_count, fin_size.GetSizeH() + 1, fin_size.GetSizeW() + 1, fin_channels);
  data.fin_aligned_dim = data.fin_dim.AlignCeil(fin_block);
  const T4<uint32_t> origin(0, 0, 0, 0);
  if (fin_type == kInt8) {
    const auto values =
        V31ReadFeatureUnaligned<int8_t>(*this, "fin", data.fin_aligned_dim, fin_series, fin_range, fin_stride, origin);
    data.fin_data.assign(values.begin(), values.end());
  } else if (fin_type == kInt4) {
    const auto values =
        V31ReadFeatureUnaligned<int4>(*this, "fin", data.fin_aligned_dim, fin_series, fin_range, fin_stride, origin);
    data.fin_data.assign(values.begin(), values.end());
  } else {
    QXDK_INTERNAL_ERROR("Unexpected element_type ", fin_type);
  }

  const uint32_t last = conv.GetSubKernelCount();
  if (conv.GetConvFlag12()) {
    const T4<uint32_t> weight_block = GetBlockShape(WeightLayoutSeries(), kInt8);
    std::vector<uint32_t> taps;
    for (uint32_t k = 0; k <= last; ++k) {
      taps.push_back((sub_kernels[k].GetKernelHMinus1() + 1) * (sub_kernels[k].GetKernelWMinus1() + 1));
    }
    const uint32_t per_byte = fin_type == kInt4 ? 2 : 1;
    // Channels are counted in stored bytes: 64 channels of 4-bit input make 32 groups, while
    // depthwise has one.
    const uint32_t groups = depthwise ? 1 : AlignUp(fin_channels, per_byte) / per_byte;
    if (isa::CountBigKernelWeightRows(taps, weight_block.w, weight_block.c, groups) > isa::kBigKernelWeightRows) {
      AbortInstructionError();
    }
  }
  const Roi whole(T4<int32_t>(0, 0, 0, 0), data.fout_dim);
  // Each pass leaves its 32-bit sums in init_data, which the next pass gets along with its own
  // weights. No post-process record exists yet, so bias, sum-in and limits enter once, with the
  // last sub-kernel.
  for (uint32_t k = 0; k < last; ++k) {
    FillWeightInfo(data, k);
    data.CheckDims();
    data.init_data = ComputeConvParallel<int32_t>(data, whole);
  }
  // The order is fixed: FillBiasInfo refuses an existing record, FillSuminInfo needs one, and
  // SetupPostProcess would otherwise create an empty one.
  FillWeightInfo(data, last);
  FillBiasInfo(data);
  FillSuminInfo(data);
  SetupPostProcess(data);
  // Must follow the same rule as SetupPostProcess, or values limited to 4 bits would be written as
  // bytes.
  if (fout_type == kInt8 && conv.GetConvFlag11()) fout_type = kInt4;

  std::vector<int32_t> lut_output;
  if (with_lut) {
    // int16 matches the limits that SetupPostProcess sets for this mode.
    const std::vector<int16_t> sums = ComputeConvParallel<int16_t>(data, whole);
    auto table = Tensor::CreateLiteral("conv_lut", ELEMENT_TYPE_INT16);
    table->SetDimVectorMapper({3});
    table->SetRealDimVector({kLutEntries});
    table->SetData(std::vector<int16_t>(lut_table));
    const std::shared_ptr<lut::LutAttrForTnx> attr = owner->march_config().DecodeLutTable(*table, 3);
    const auto* fast = dynamic_cast<const lut::LutAttrV31ConvLut*>(attr.get());
    QXDK_CHECK(fast != nullptr, "the convolution's lookup table decoded into another kind");
    // A table whose left boundary lies beyond its right one describes no valid range and aborts
    // the instruction.
    if (fast->boundary_left > fast->boundary_right) AbortInstructionError();
    lut_output = EvaluateV31Lut(std::vector<int32_t>(sums.begin(), sums.end()), data.fout_aligned_dim, *fast, kInt16,
                                fout_type == kInt16 ? 2 : 1, Roi());
  }
  // With the flag clear the convolution still runs, along with its checks and reads, but nothing
  // is written to SRAM.
  const bool write = conv.GetConvFlag7();
  const uint32_t series = fout_series;
  const T4<uint32_t> dims = data.fout_aligned_dim;
  // A half-width output block leaves the rest of each full block as SRAM holds it.
  const T4<uint32_t> align(0, 2, 2, 2);
  switch (fout_type) {
    case kInt4: {
      std::vector<int8_t> values;
      if (with_lut) {
        for (int32_t v : lut_output) {
          // Keeps the low four bits and extends their sign: 0x1F gives 15 and so -1, and 0x17
          // gives 7.
          const int32_t low = v & 0xF;
          values.push_back(static_cast<int8_t>(low >= 8 ? low - 16 : low));
        }
      } else {
        values = Int4Values(ComputeConvParallel<int4>(data, whole));
      }
      if (write) WriteFeatureToSram<int4>(*this, "fout", dims, series, fout_range, fout_stride, values, align, origin);
      break;
    }
    case kInt8: {
      std::vector<int8_t> values;
      if (with_lut) {
        // The table output is cut to its low byte here, not saturated.
        for (int32_t v : lut_output) values.push_back(static_cast<int8_t>(v));
      } else {
        values = ComputeConvParallel<int8_t>(data, whole);
      }
      if (write)
        WriteFeatureToSram<int8_t>(*this, "fout", dims, series, fout_range, fout_stride, values, align, origin);
      break;
    }
    case kInt16: {
      std::vector<int16_t> values;
      if (with_lut) {
        for (int32_t v : lut_output) values.push_back(static_cast<int16_t>(v));
      } else {
        values = ComputeConvParallel<int16_t>(data, whole);
      }
      if (write) {
        WriteFeatureToSram<int16_t>(*this, "fout", dims, series, fout_range, fout_stride, values, align, origin);
      }
      break;
    }
    case kInt32: {
      std::vector<int32_t> values = ComputeConvParallel<int32_t>(data, whole);
      if (write) {
        WriteFeatureToSram<int32_t>(*this, "fout", dims, series, fout_range, fout_stride, values, align, origin);
      }
      break;
    }
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", fout_type);
  }
}

}  // namespace qxdk
