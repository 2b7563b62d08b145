// Construction of the second-generation configuration, its block sizes, kernel splits and
// supported paddings.
#include "march/v31_config.h"

#include <set>
#include <typeinfo>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/runtime_march_facts.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {
// Both ends are included, so Span(-8192, 2) holds 8195 values. The set is empty when `first`
// exceeds `last`.
std::set<int32_t> Span(int32_t first, int32_t last) {
  std::set<int32_t> values;
  for (int32_t v = first; v <= last; ++v) values.insert(v);
  return values;
}
}  // namespace

// The base class is built first, and the body then reads its fields, such as march, slice_num and
// frequency_mhz, to derive further values. kMarchV3E gets half the MACs per cycle of the other
// marches and 500 MHz instead of 600.
V31Config::V31Config(uint32_t march_code)
    : MarchConfigCommon(march_code, GetRuntimeMarchFacts(march_code).slice_num,
                        GetRuntimeMarchFacts(march_code).slice_height, /*slice_word=*/8, /*pe_num=*/1,
                        /*macs_per_cycle=*/march_code == kMarchV3E ? 4096 : 8192,
                        /*frequency_mhz=*/march_code == kMarchV3E ? 500 : 600, /*register_num=*/12,
                        /*is_second_generation=*/true) {
  // GetV31SidePaddings hands out pointers to these three sets. Set a serves side 0 of kernels 6 to
  // 9, set b side 0 of kernels 2 and 3, and set c side 0 of kernels 4 and 5 as well as sides 2 and
  // 3 of any size. Their negative members count as supported paddings.
  v31_value_set_a = Span(-8192, 0);
  v31_value_set_b = Span(-8192, 1);
  v31_value_set_c = Span(-8192, 2);
  v31_value_a = 4;
  v31_value_b = 2;

  // Powers of two up to slice_num, each mapped to itself: 16 slices would give 1, 2, 4, 8 and 16.
  for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = width;
  is_big_endian = false;
  min_slice_group_width = 4;
  look_ahead_count = 20;
  skip_reduction_transform = false;
  resizer_input_splittable = true;
  pyramid_tiling = true;
  aux_limits = {8, 0xFFFFFFFFu, 4096, 4096, 8192, 8191, 8191, 8191, 8191, 16};
  aux_count = 20;
  enable_switches = {true, false, false, true};
  delay_slot = 0;
  // The cast makes the product 64 bits wide, since megahertz times 1000000 leaves 32 bits above
  // 4294 MHz. 600 MHz gives 60000 and 500 MHz gives 50000.
  frequency_10khz = static_cast<uint64_t>(frequency_mhz) * 1000000 / 10000;
  ddr_bytes_per_cycle = 15;
  // C halves whenever the element width doubles, so each of these blocks holds 2048 bits: 2 x 16 x
  // 16 x 4 equals 2 x 16 x 2 x 32.
  block_shape_by_bits = {{4, {1, 2, 16, 16}}, {8, {1, 2, 16, 8}}, {16, {1, 2, 16, 4}}, {32, {1, 2, 16, 2}}};
  // The longest piece that SplitKernelSize may return.
  max_split_kernel_size = 9;
  conv_alignment_factor = 2;
  conv_flags = {false, false, true};
  depthwise_sumin_element_types = {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT4};
  depthwise_output_element_types = {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32, ELEMENT_TYPE_INT4};

  // "V3S" still carries its own code here: only doraq itself gets the doraq-only values.
  const bool doraq = march == kMarchV31;
  conv_config.conv_switches = {doraq, false};
  conv_config.fully_connected_enabled = false;
  conv_config.int4_conv_enabled = true;
  conv_config.conv_switches_b = {true, true};
  conv_config.output_element_types = {ELEMENT_TYPE_INT4, ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16, ELEMENT_TYPE_INT32};
  conv_config.conv_flag_d = true;
  conv_config.max_group_input_channels = 8192;
  conv_config.conv_flag_f = true;
  conv_config.module_num = march == kMarchV3E ? 1 : 2;

  pooling_config.kernel_heights = {2, 3};
  pooling_config.kernel_widths = {2, 3};
  pooling_config.stride_heights = {1, 2};
  pooling_config.stride_widths = {1, 2};
  // Indexed by the kernel size itself, so sizes 0 to 15 have a slot. The slots not filled below
  // stay empty and offer no padding.
  pooling_config.padding_by_kernel_height.assign(16, {});
  pooling_config.padding_by_kernel_width.assign(16, {});
  // Walked in ascending order so that the lists are filled the same way in every run.
  const std::set<uint32_t> kernel_heights(pooling_config.kernel_heights.begin(), pooling_config.kernel_heights.end());
  for (uint32_t k : kernel_heights) {
    auto& paddings = pooling_config.padding_by_kernel_height.at(k);
    // Padding goes up to half the kernel, rounded down, which is {0, 1} for both 2 and 3.
    for (uint32_t p = 0; p <= k / 2; ++p) paddings.insert(p);
    // The width table is filled from the list of heights, so it covers the width kernels only as
    // long as both lists hold the same sizes.
    pooling_config.padding_by_kernel_width.at(k) = paddings;
  }
  pooling_config.pooling_flag_a = true;
  pooling_config.pooling_flag_b = false;

  roi_resize_step_bits = 8;
  roi_resize_precision_bits = 16;
  roi_resize_weight_bits = 8;
  roi_resize_values = {2};
  aux_sram_offset = -512;
  aux_sram_step = 16;
  aux_sram_flag = true;
  sram_stride_limits = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  ddr_stride_limits = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  compression_flags = {true, false, true, false, false};
  compression_layout = LAYOUT_NHWC_NATIVE;
  compression_mode = 3;
  compression_header_lanes = 3;
  compression_limit = 524288;
  skip_wrap_split = true;
  keep_s2d_fetch_roi = true;

  const T4<uint32_t>& block8 = block_shape_by_bits.at(8);
  // 1 x 2 x 16 x 8 gives 256 elements, used below as the elementwise rate per cycle; the LUT rate
  // is half of it, 128.
  const uint32_t block8_elements = block8.n * block8.h * block8.w * block8.c;
  elementwise_config.elementwise_flags = {true, true};
  elementwise_config.elementwise_value_a = doraq ? 16 : 8;
  elementwise_config.elementwise_value_b = 2;
  elementwise_config.elements_per_cycle = block8_elements;
  elementwise_config.allowed_bit_sizes_for_abc = {{8, 8, 8}, {8, 8, 16}, {16, 16, 8}, {16, 16, 16}};
  elementwise_config.elementwise_flag_c = false;

  resizer_config.resizer_value_a = 32;
  resizer_config.resizer_value_b = 32;
  resizer_config.resizer_min_height = 2;
  resizer_config.resizer_min_width = 32;
  resizer_config.resizer_max_height = 4096;
  resizer_config.resizer_max_width = 4096;
  resizer_config.resizer_max_area = 16777216;
  resizer_config.resizer_flags = {false, false, true, true};
  resizer_config.resizer_values = {0, 0, 3, 16};
  resizer_config.resizer_value_c = 16;
  resizer_config.resizer_flags_b = {false, false};
  // Without a hardware resizer the runtime's resize step reads the input in the two-row 4C
  // blocks it writes its resized copy in.
  resizer_input_layouts = {doraq ? LAYOUT_NHWC_2H32W4C : LAYOUT_NHWC_2H16W4C};
  // The store unit writes an encoded output as one stream per N block, the whole block its one
  // transfer: a word of its pair count and the pairs 16 bytes in, the next block 16 bytes and
  // twice the block's bytes further on. Runs go on across the lines of a block.
  rle_config.encoded_stores = true;
  rle_config.hwc_encoding = false;
  rle_config.line_encoding = false;

  const uint32_t eltwise_layout = doraq ? LAYOUT_NHCW_2H32W4C : LAYOUT_NHCW_2H16W4C;
  // aux_layouts_b takes the equivalents, while elementwise_layouts names just the one layout.
  const std::vector<uint32_t> equivalent = FindEquivalentLayouts(eltwise_layout);
  aux_layouts_b = std::set<uint32_t>(equivalent.begin(), equivalent.end());
  elementwise_config.elementwise_layouts = {eltwise_layout};
  max_pyramid_stride = 0xFFFFFFFFu;
  // The load unit writes a pyramid image in two-row blocks of 32 columns on doraq and 16 on the
  // other marches, every pixel's luma and chroma side by side in 4C.
  pyramid_input_layouts = {doraq ? LAYOUT_NHWC_2H32W4C : LAYOUT_NHWC_2H16W4C};
  pyramid_extra_registers = true;
  aux_flags_b = {true, true};
  channel_max_max_channels = 0xFFFFFFFFu;
  channel_max_flag = true;
  channel_max_element_types = {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT16};
  warping_supported = true;
  warping_flags = {true, false, true, true};
  warping_values_a = {0, 1};
  warping_values_b = {0, 1};
  warping_limit = 10;
  lut_supported = true;
  lut_any_idx_bits = false;
  lut_idx_bits = 4;
  lut_table_entries = 1120;
  lut_elements_per_cycle = block8_elements / 2;

  dpp_config.dpp_checks_enabled = true;
  dpp_config.dpp_value_a = 2;
  dpp_config.dpp_value_b = 8;
  dpp_config.dpp_value_c = 5;
  dpp_config.dpp_value_d = 8;
  dpp_config.dpp_size_a = slice_height * slice_word * 8;
  dpp_config.dpp_value_e = 128;
  // Depends on dpp_value_e, so it must come after that assignment: 800 + 8 * 128 = 1824.
  dpp_config.dpp_table_bytes = 800 + 8 * dpp_config.dpp_value_e;
  dpp_config.configured_list = {2, 2, 2, 2, 1, 7};
  dpp_config.dpp_value_f = 4095;
  dpp_config.configured_count = 16;
  dpp_config.per_class_threshold_supported = true;
  dpp_config.max_class_num = 256;
  dpp_config.dpp_flag_c = true;
  dpp_config.dpp_flag_d = true;
  dpp_config.unstable_sort_supported = false;
  dpp_config.special_sort_flag = true;
  dpp_config.dpp_flag_e = true;
  aux_flags_c = {false, true};
  available_pe_nums = {1};
}

V31Config::~V31Config() = default;

// Counts in bits first, so that 4-bit elements need no rounding, and in 64 bits because the cast
// on the first factor widens the whole product. A block of 1 x 2 x 16 x 8 with 8-bit elements has
// 2048 bits, which is 256 bytes or 32 words of 8 bytes.
uint32_t V31Config::GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const {
  const T4<uint32_t> block = GetLayoutBlockShape(layout, /*without_pe=*/true);
  const uint64_t bits = static_cast<uint64_t>(block.n) * block.h * block.w * block.c * element_bit_size;
  return static_cast<uint32_t>(DivExactly<uint64_t>(DivExactly<uint64_t>(bits, 8), slice_word));
}

// Cuts a kernel longer than max_split_kernel_size into equal pieces and a remainder that add up to
// it: with a limit of 9, size 20 gives {8, 8, 4}. A size within the limit comes back whole, and 0
// gives no pieces.
std::vector<uint32_t> V31Config::SplitKernelSize(uint32_t kernel_size) const {
  const int32_t r = max_split_kernel_size;
  QXDK_CHECK(r >= 0, "r >= 0");
  const uint32_t limit = static_cast<uint32_t>(r);
  if (kernel_size == 0) return {};
  if (kernel_size <= limit) return {kernel_size};
  // The repeated pieces are even, so the plan uses the largest even number within the limit, 8 for
  // 9. Only the last piece can reach an odd limit.
  const uint32_t even = limit / 2 * 2;
  // Size 25 is planned as 32 / 8 = 4 pieces, and its share of 28 / 4 = 7 is raised to the even 8.
  const uint32_t pieces = static_cast<uint32_t>(AlignCeil<uint64_t>(kernel_size, even) / even);
  const uint32_t piece =
      static_cast<uint32_t>(AlignCeil2(static_cast<int32_t>(AlignCeil<uint64_t>(kernel_size, pieces) / pieces)));
  std::vector<uint32_t> result;
  uint32_t rest = kernel_size;
  // Stops as soon as the rest fits, which can be before the planned count: 25 ends as {8, 8, 9},
  // three pieces instead of four. A piece is never longer than the limit while the rest still
  // exceeds it, so the unsigned subtraction cannot wrap and the last piece is at least 1.
  while (rest > limit) {
    result.push_back(piece);
    rest -= piece;
  }
  result.push_back(rest);
  uint32_t sum = 0;
  for (uint32_t p : result) {
    QXDK_CHECK(p <= limit);
    sum += p;
  }
  QXDK_CHECK(sum == kernel_size);
  return result;
}

// GROUP_BY_HW is refused here, although GetV31SidePaddings accepts it and gives it the same
// paddings as the other kinds.
bool V31Config::IsConvKindSupported(ConvKind kind) const {
  return kind == ConvKind::NORMAL || kind == ConvKind::DEPTHWISE || kind == ConvKind::GROUP_BY_SW;
}

uint32_t V31Config::GetGroupConvInputChannelAlignment(const Inst& conv) const {
  const Tensor* input = conv.inputs.at(0).get();
  if (!input->IsFeature()) QXDK_INTERNAL_ERROR();
  // Eight 4-bit channels fill 32 bits, as four 8-bit channels do; wider elements keep the multiple
  // of four. The convolution's own alignment replaces this value when it is larger.
  const uint32_t multiple = input->GetElementBitSize() == 4 ? 8 : 4;
  return std::max(multiple, GetConvChannelAlignment(conv));
}

std::vector<ScratchBuffer> V31Config::GetScratchBuffers(const Inst&) const { return {}; }

namespace {

// The paddings one side of a kernel size supports: one of the configuration's ranges of
// paddings, or the values 0 to `last` (none when `last` is -1).
struct V31SidePaddings {
  // Points into the configuration and owns nothing, so it must not outlive the V31Config it came
  // from. When it is set, `last` is ignored.
  const std::set<int32_t>* set = nullptr;
  int32_t last = -1;
};

// Side 0 gets a range that reaches down to -8192, while side 1 gets only 0 to `last`. For kernel 3
// that is -8192 to 1 against 0 to 1, and for kernel 7 it is -8192 to 0 against 0 alone. Returning
// a pointer or a bound spares each query a copy of thousands of values.
V31SidePaddings GetV31SidePaddings(const V31Config& config, ConvKind kind, int32_t kernel_size, uint32_t side) {
  if (kind != ConvKind::NORMAL && kind != ConvKind::DEPTHWISE && kind != ConvKind::GROUP_BY_SW &&
      kind != ConvKind::GROUP_BY_HW) {
    QXDK_INTERNAL_ERROR("invalid conv type");
  }
  if (kernel_size == kDirectionNotCared) QXDK_INTERNAL_ERROR("if do not care kernel, no need to call this");
  // Tested before the kernel sizes, so sides 2 and 3 take -8192 to 2 for any size, even one above
  // 9.
  if (side == 2 || side == 3) return {&config.v31_value_set_c};
  const bool top = side == 0;
  if (kernel_size == 1) return {nullptr, 0};
  if (kernel_size == 2 || kernel_size == 3)
    return top ? V31SidePaddings{&config.v31_value_set_b} : V31SidePaddings{nullptr, 1};
  if (kernel_size == 4 || kernel_size == 5)
    return top ? V31SidePaddings{&config.v31_value_set_c} : V31SidePaddings{nullptr, 2};
  if (kernel_size >= 6 && kernel_size <= 9)
    return top ? V31SidePaddings{&config.v31_value_set_a} : V31SidePaddings{nullptr, 0};
  // On sides 0 and 1, sizes outside 1 to 9 end up here: no set and a `last` of -1, which means no
  // padding at all.
  return {};
}

}  // namespace

// Copies a whole set, over 8000 values when the side has a configured range. To test a single
// padding, GetConvKernelPaddingSupport reads the same rule without building one.
std::set<int32_t> V31Config::GetConvKernelAlignment(ConvKind kind, int32_t kernel_size, uint32_t side,
                                                    bool /*flag*/) const {
  const V31SidePaddings paddings = GetV31SidePaddings(*this, kind, kernel_size, side);
  if (paddings.set != nullptr) return *paddings.set;
  std::set<int32_t> values;
  for (int32_t v = 0; v <= paddings.last; ++v) values.insert(v);
  return values;
}

KernelPaddingSupport V31Config::GetConvKernelPaddingSupport(ConvKind kind, int32_t kernel_size, uint32_t side,
                                                            bool flag, int32_t padding) const {
  // A class derived from this one may give other paddings: it is answered from its own set.
  if (typeid(*this) != typeid(V31Config)) {
    return MarchConfig::GetConvKernelPaddingSupport(kind, kernel_size, side, flag, padding);
  }
  const V31SidePaddings paddings = GetV31SidePaddings(*this, kind, kernel_size, side);
  // The first value tells whether the side supports any padding, the second whether it supports
  // this one. Both must match what GetConvKernelAlignment would return for the same kernel and
  // side.
  if (paddings.set != nullptr) return {!paddings.set->empty(), paddings.set->contains(padding)};
  // The lower bound is needed because a negative padding would pass the upper one. Kernel 3 on
  // side 1 has a `last` of 1: padding 1 gives {true, true}, while 2 and -1 give {true, false}.
  // Kernel 10 there gives {false, false}.
  return {paddings.last >= 0, padding >= 0 && padding <= paddings.last};
}

bool V31Config::CanEnablePreemption(uint32_t, const std::vector<std::vector<uint8_t>>&, uint32_t) const { return true; }

void V31Config::ComputeOutputScale(const kernel::SQuantiParam&, std::vector<int32_t>*, std::vector<int8_t>*) const {
  FailNeedImplementInMarch();
}

}  // namespace qxdk
