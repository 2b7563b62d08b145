// Construction of the first-generation configuration, its block table, its supported convolution
// paddings and its depthwise feature check.
#include "march/q7q7a_config.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <string>
#include <typeinfo>

#include "common/report.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

// Holds the first generation's fixed hardware settings and answers how many words a layout's block
// takes and which paddings a convolution kernel may have. The constructor hands the sizes that
// differ between the two revisions to the base class, then fills in the remaining settings, some
// of them computed from those sizes. GetBlockSizeInWords later reads the bias type chosen there.
// The padding queries share one table, Q7SidePaddings, so the full set and the answer for a single
// padding agree, while the feature check starts from the base class result and adjusts it for
// depthwise kernels.
Q7Q7AConfig::Q7Q7AConfig(bool second_revision)
    : MarchConfigCommon(second_revision ? kMarchQ7A : kMarchQ7, /*slice_num=*/160,
                        /*slice_height=*/second_revision ? 2048 : 1024, /*slice_word=*/4, /*pe_num=*/1,
                        /*macs_per_cycle=*/256, /*frequency_mhz=*/second_revision ? 1000 : 800,
                        /*register_num=*/6, /*is_second_generation=*/false) {
  // Doubling from 1 with a limit of 160 slices gives the eight widths 1, 2, 4 and so on up to 128.
  for (uint32_t width = 1; width <= slice_num; width *= 2) slice_group_map[width] = 4;
  is_big_endian = march == kMarchQ7 || march == kMarchQ7A;
  // The size follows the revision through slice_height: 1024 * 4 * 4 = 16384 for Q7 and 2048 * 4 *
  // 4 = 32768 for Q7A.
  special_storage_regions = {{1, slice_height * slice_word * 4}};
  min_slice_group_width = 4;
  look_ahead_count = 16;

  aux_limits = {8, 0xFFFFFFFFu, 2048, 2048, 4096, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 16};
  aux_count = 16;
  enable_switches = {true, false, false, false};
  aux_layout = LAYOUT_NHCW_8W4C;
  aux_limit = 8;
  // The cast makes the product 64 bits wide before the division; 800 MHz gives 80000 and 1000 MHz
  // gives 100000.
  frequency_10khz = static_cast<uint64_t>(frequency_mhz) * 1000000 / 10000;
  // The 8-bit block is 8 * 4 = 32 bytes, the 16-bit one 4 * 8 * 2 = 64 bytes and the 32-bit one 8
  // * 4 = 32 bytes.
  block_shape_by_bits = {{8, {1, 1, 8, 4}}, {16, {1, 1, 4, 8}}, {32, {1, 1, 1, 8}}};
  max_split_kernel_size = 7;
  conv_alignment_factor = 3;
  conv_flags = {false, true, true};
  depthwise_output_element_types = {ELEMENT_TYPE_INT8};

  conv_config.fully_connected_enabled = true;
  // GetBlockSizeInWords compares element sizes with this type, so the choice also decides whether
  // LAYOUT_NHWC_4N takes 8-byte elements (Q7A) or 4-byte ones (Q7).
  conv_config.bias_element_type = march == kMarchQ7A ? ELEMENT_TYPE_INT64 : ELEMENT_TYPE_INT32;
  conv_config.output_element_types = {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32};
  conv_config.relu_high_precision_output = false;

  pooling_config.kernel_heights = {2, 3};
  pooling_config.kernel_widths = {2, 3};
  pooling_config.stride_heights = {2};
  pooling_config.stride_widths = {2};
  // The position in the list is the kernel size, so the places for 0 and 1 stay empty. A kernel 3
  // high may have padding 0 or 1, while one 3 wide has only 1.
  pooling_config.padding_by_kernel_height = {{}, {}, {0}, {0, 1}};
  pooling_config.padding_by_kernel_width = {{}, {}, {0}, {1}};

  roi_resize_step_bits = 8;
  roi_resize_precision_bits = 8;
  roi_resize_weight_bits = 8;
  roi_resize_values = {1};
  ddr_stride_limits = {131072};
  compression_flags = {false, true, false, false, true};
  aux_layouts_a = {LAYOUT_NHWC_NATIVE, LAYOUT_NHCW_8W4C, LAYOUT_NHWC_4W8C, LAYOUT_NHWC_32C};

  elementwise_config.elements_per_cycle = 32;
  elementwise_config.allowed_bit_sizes_for_abc = {{8, 8, 8},  {8, 8, 16},  {8, 16, 8},  {8, 16, 16},
                                                  {16, 8, 8}, {16, 8, 16}, {16, 16, 8}, {16, 16, 16}};
  elementwise_config.elementwise_flag_c = true;
  elementwise_config.elementwise_layouts = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D};

  resizer_config.resizer_value_a = 8;
  resizer_config.resizer_value_b = 16;
  resizer_config.resizer_min_height = 32;
  resizer_config.resizer_min_width = 32;
  resizer_config.resizer_max_height = 256;
  resizer_config.resizer_max_width = 256;
  // The area limit is tighter than the two side limits together: 256 * 256 would be 65536, so an
  // image 256 high can be at most 72 wide.
  resizer_config.resizer_max_area = 18432;
  resizer_config.resizer_values = {2, 2, 1, 8};
  resizer_config.resizer_value_c = 8;
  // The resizer writes its image straight into SRAM, in 8W4C blocks or, with its space-to-depth
  // flag, in their space-to-depth form (the one a stride-2 convolution reads).
  resizer_input_layouts = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D};

  aux_layouts_b = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D};
  non_view_concat_layouts = {LAYOUT_NHCW_8W4C};
  max_pyramid_stride = 4095;
  // The pyramid load unit writes its rows straight into SRAM in 8W4C blocks or, with its
  // space-to-depth flag, in their space-to-depth form.
  pyramid_input_layouts = {LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D};
  channel_max_max_channels = 64;
  channel_max_flag = true;
  channel_max_element_types = {ELEMENT_TYPE_INT8};
  aux_flag_b = true;

  dpp_config.dpp_checks_enabled = true;
  // This comes to 65536 for Q7 and 131072 for Q7A, whose slices are twice as high.
  dpp_config.dpp_size_a = slice_height * slice_word * 16;
  dpp_config.dpp_value_b = 8;
  dpp_config.dpp_value_c = 5;
  dpp_config.dpp_table_bytes = slice_word * 260;
  dpp_config.dpp_value_e = 64;
  dpp_config.configured_list = {2, 2, 2, 2, 1, 7};
  dpp_config.dpp_value_f = 4095;
  dpp_config.configured_count = 16;
  dpp_config.max_class_num = 64;

  aux_layouts_c = {LAYOUT_NHCW_8W4C};
  aux_factor = 3;
  max_roi_reserve = 100;
  available_pe_nums = {1};
  default_slice_fill_work_mode = 3;
}

Q7Q7AConfig::~Q7Q7AConfig() = default;

uint32_t Q7Q7AConfig::GetBlockSizeInWords(uint32_t layout, uint32_t element_bit_size) const {
  // Guards the division below, which would drop odd bits. A size of 0 passes here but leaves b at
  // 0, which no case accepts, so it ends in the internal error.
  QXDK_CHECK(element_bit_size % 8 == 0);
  const uint32_t b = element_bit_size / 8;
  uint32_t bias_bits = 0;
  // The bias width matters to LAYOUT_NHWC_4N alone, but it is looked up for every layout, so a
  // failed lookup stops the call whichever layout was asked for.
  const int32_t type_status = qxrtGetElementBitSize(&bias_bits, conv_config.bias_element_type);
  if (type_status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(type_status), QXDK_SOURCE_ID, __LINE__);
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  // One-byte elements pass for every layout at this point, even one the second switch does not
  // list; such a layout is reported by name at the end.
  bool accepted = b == 1;
  switch (layout) {
    case LAYOUT_NHCW_8W4C:
    case LAYOUT_NCHW_8W8C:
    case LAYOUT_NHWC_4W8C:
    case LAYOUT_NHWC_4W16C:
    case LAYOUT_NHWC_32C:
      accepted = accepted || b == 2;
      break;
    case LAYOUT_NCHW_8C:
    case LAYOUT_NCHW_8W:
      accepted = accepted || b == 4;
      break;
    // The bias layout follows the configured bias type: b = 8 is accepted when the bias is 64 bits
    // wide and b = 4 when it is 32.
    case LAYOUT_NHWC_4N:
      accepted = accepted || b * 8 == bias_bits;
      break;
    default:
      break;
  }
  if (!accepted) QXDK_INTERNAL_ERROR();
  switch (layout) {
    case LAYOUT_NHCW_8W4C:
    case LAYOUT_NHCW_8W4C_S2D:
    case LAYOUT_NCHW_8C:
    case LAYOUT_NCHW_8N4C:
    case LAYOUT_NHWC_32C:
    case LAYOUT_NHWC_16W2C:
    case LAYOUT_NHCW_32W:
    case LAYOUT_NCHW_32W:
    case LAYOUT_NCHW_8W:
    case LAYOUT_NCHW_32C:
      return 8;
    case LAYOUT_NHCW_16W16C:
    case LAYOUT_NHCW_16W16C_S2D:
    case LAYOUT_NCHW_8N32C:
    case LAYOUT_NHCW_16W32C:
    case LAYOUT_NHWC_8N32C:
      return 64;
    case LAYOUT_NCHW_16N:
      return 4;
    case LAYOUT_NCHW_8W8C:
    case LAYOUT_NHWC_32W2C:
    case LAYOUT_NHWC_4W8C:
    case LAYOUT_NHWC_4W16C:
      return 16;
    case LAYOUT_NHWC_4N:
      // The one size that depends on the element: 8 for a 64-bit bias, 4 for a 32-bit one and 1
      // for bytes.
      return b;
    default:
      ReportErrorAndExit("invalid layout ", info->name, " for Q7");
  }
}

namespace {

// The paddings one side of a kernel size supports: a few listed values, or every value from
// `first` to `last`; none when neither.
struct SidePaddings {
  // Four places are enough for the longest list, the top paddings 0 to 3 of a kernel of 7. A
  // longer list makes the at() call in List throw.
  std::array<int32_t, 4> values{};
  uint32_t count = 0;
  bool range = false;
  int32_t first = 0;
  // With first at 0 this describes an empty range, so a default object supports nothing.
  int32_t last = -1;

  static SidePaddings List(std::initializer_list<int32_t> listed) {
    SidePaddings p;
    for (int32_t v : listed) p.values.at(p.count++) = v;
    return p;
  }
  static SidePaddings Span(int32_t from, int32_t to) {
    SidePaddings p;
    p.range = true;
    p.first = from;
    p.last = to;
    return p;
  }
  // Looks at the range flag and not at its ends, so Span has to be given from no greater than to.
  bool Empty() const { return count == 0 && !range; }
  bool Contains(int32_t padding) const {
    if (range) return padding >= first && padding <= last;
    // The search stops at count because unused places hold 0; searching all four would make an
    // empty object claim padding 0.
    return std::find(values.begin(), values.begin() + count, padding) != values.begin() + count;
  }
  std::set<int32_t> ToSet() const {
    std::set<int32_t> set(values.begin(), values.begin() + count);
    for (int32_t v = first; range && v <= last; ++v) set.insert(v);
    return set;
  }
};

// Side 0 is the top and side 1 the left; other values share the rule for bottom and right, which
// allows -31 up to the kernel size less one.
SidePaddings Q7SidePaddings(ConvKind kind, int32_t kernel_size, uint32_t side) {
  if (kind != ConvKind::NORMAL && kind != ConvKind::FULLY_CONNECTED && kind != ConvKind::DEPTHWISE &&
      kind != ConvKind::GROUP_BY_SW) {
    QXDK_INTERNAL_ERROR("invalid conv type");
  }
  if (kernel_size == kDirectionNotCared) QXDK_INTERNAL_ERROR("if do not care kernel, no need to call this");
  const bool top = side == 0;
  const bool left = side == 1;
  // Decided before the switch because a fully connected kernel may have any size from 1 up: 14
  // gives padding 0 here but would give nothing below.
  if (kind == ConvKind::FULLY_CONNECTED) return kernel_size >= 1 ? SidePaddings::List({0}) : SidePaddings();
  switch (kernel_size) {
    case 1:
      // Matches GetConvFeatureAlignment, which refuses a depthwise kernel that is 1 high or 1
      // wide.
      if (kind == ConvKind::DEPTHWISE) return {};
      return top || left ? SidePaddings::List({0}) : SidePaddings::Span(-31, 0);
    case 3:
      return top || left ? SidePaddings::List({0, 1}) : SidePaddings::Span(-31, 2);
    case 5:
      // Top and left differ from a kernel of 5 on: the top takes each value up to half the kernel,
      // the left only 0 or that half. Padding 1 is therefore fine at the top and unsupported at
      // the left.
      return top ? SidePaddings::List({0, 1, 2}) : left ? SidePaddings::List({0, 2}) : SidePaddings::Span(-31, 4);
    case 7:
      return top ? SidePaddings::List({0, 1, 2, 3}) : left ? SidePaddings::List({0, 3}) : SidePaddings::Span(-31, 6);
    default:
      return {};
  }
}

}  // namespace

std::set<int32_t> Q7Q7AConfig::GetConvKernelAlignment(ConvKind kind, int32_t kernel_size, uint32_t side,
                                                      bool /*flag*/) const {
  return Q7SidePaddings(kind, kernel_size, side).ToSet();
}

KernelPaddingSupport Q7Q7AConfig::GetConvKernelPaddingSupport(ConvKind kind, int32_t kernel_size, uint32_t side,
                                                              bool flag, int32_t padding) const {
  // A class derived from this one may give other paddings: it is answered from its own set.
  if (typeid(*this) != typeid(Q7Q7AConfig)) {
    // The qualified name calls the base class version directly; an unqualified call would come
    // back here and never end.
    return MarchConfig::GetConvKernelPaddingSupport(kind, kernel_size, side, flag, padding);
  }
  const SidePaddings paddings = Q7SidePaddings(kind, kernel_size, side);
  return {!paddings.Empty(), paddings.Contains(padding)};
}

ConvPaddingCheck Q7Q7AConfig::GetConvFeatureAlignment(ConvKind kind, int32_t kernel_h, int32_t kernel_w, int32_t top,
                                                      int32_t left, bool flag) const {
  if (kind != ConvKind::NORMAL && kind != ConvKind::FULLY_CONNECTED && kind != ConvKind::DEPTHWISE &&
      kind != ConvKind::GROUP_BY_SW) {
    QXDK_INTERNAL_ERROR("invalid conv type");
  }
  ConvPaddingCheck check = MarchConfig::GetConvFeatureAlignment(kind, kernel_h, kernel_w, top, left, flag);
  if (kind == ConvKind::DEPTHWISE) {
    // The depthwise unit refuses only 1-wide or 1-high kernels.
    check.kernel_h = kernel_h == 1;
    // Both kernel flags are assigned, not combined, so the base class verdict on the kernel size
    // is dropped while the rest of its check stays. A depthwise kernel 3 high and 1 wide ends with
    // kernel_h false and kernel_w true.
    check.kernel_w = kernel_w == 1;
  }
  return check;
}

}  // namespace qxdk
