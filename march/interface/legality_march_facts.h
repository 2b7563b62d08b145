// The march facts that the per-operator legality checks and the detection post-process and
// channel-max preparation read, under the names of their roles. Each reads the configuration
// field that holds the value on every march.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_set>

#include "march/interface/march_config.h"

namespace qxdk {

// ---- Convolution ----
/// Output element types a convolution may produce.
inline const std::unordered_set<uint32_t>& ConvOutputElementTypes(const MarchConfig& m) {
  return m.conv_config.output_element_types;
}
/// An output wider than 31 bits may feed a relu.
inline bool SupportsHighPrecisionReluOutput(const MarchConfig& m) { return m.conv_config.relu_high_precision_output; }
/// The largest input channel count per group (of a convolution and of an ungrouped channel max).
inline uint32_t MaxChannelsPerGroup(const MarchConfig& m) { return m.conv_config.max_group_input_channels; }
/// The most weights of one filter (kernel height x width x input channels) that the first
/// generation's convolution instruction takes: its kernel size field counts them in 15 bits.
constexpr uint64_t kFirstGenerationMaxFilterWeights = 32767;
/// A convolution with a sumin wider than int8 may have different strides in H and W.
inline bool AllowsUnequalSuminStrides(const MarchConfig& m) { return m.conv_flags[1]; }

// ---- Warping, ROI resize, lookup table ----
inline bool SupportsWarping(const MarchConfig& m) { return m.warping_supported; }
/// Step bits above the precision bits of a ROI-resize step.
inline uint32_t RoiResizeStepIntegerBits(const MarchConfig& m) { return m.roi_resize_step_bits; }
inline bool SupportsLut(const MarchConfig& m) { return m.lut_supported; }

// ---- Channel maximum ----
/// Input channels per group of a grouped channel maximum.
inline uint32_t ChannelMaxChannelsPerGroup(const MarchConfig& m) { return m.channel_max_max_channels; }
inline const std::set<int32_t>& ChannelMaxElementTypes(const MarchConfig& m) { return m.channel_max_element_types; }
/// The channel max adds its class offset to the index itself.
inline bool ChannelMaxAddsClassOffset(const MarchConfig& m) { return m.channel_max_flag; }
/// Bytes of header in front of run-length-encoded data: one bus word on every march.
inline uint32_t RleHeaderBytes(const MarchConfig& m) { return m.bus_width; }

// ---- Detection post-process ----
inline bool SupportsDpp(const MarchConfig& m) { return m.dpp_config.dpp_checks_enabled; }
/// The unit sorts stably by itself (no emulation needed).
inline bool DppNativeStableSort(const MarchConfig& m) { return m.dpp_config.special_sort_flag; }
inline bool DppSupportsUnstableSort(const MarchConfig& m) { return m.dpp_config.unstable_sort_supported; }
inline uint32_t DppMaxImageHeight(const MarchConfig& m) { return m.dpp_config.max_image_height; }
inline uint32_t DppMaxClasses(const MarchConfig& m) { return m.dpp_config.max_class_num; }
inline bool DppSupportsPerClassThreshold(const MarchConfig& m) { return m.dpp_config.per_class_threshold_supported; }
/// The largest number of output boxes, as the signed value the checks compare with.
inline int32_t DppMaxBoxes(const MarchConfig& m) { return static_cast<int32_t>(m.dpp_config.dpp_value_f); }
inline uint32_t DppMaxAnchors(const MarchConfig& m) { return m.dpp_config.dpp_value_e; }
inline bool DppSupportsSkipNms(const MarchConfig& m) { return m.dpp_config.dpp_flag_c; }
/// Values of one box record in a detection post-process result.
inline uint32_t DppResultRecordSize(const MarchConfig& m) { return m.dpp_config.dpp_value_c; }
/// Byte order of a detection post-process result: 0 little, 1 big endian.
inline int32_t DppResultEndianness(const MarchConfig& m) { return m.dpp_config.dpp_flag_a ? 1 : 0; }
/// The multiple to which the channels of each anchor of a detection post-process input are
/// padded: the channels of one int8 feature block.
inline uint32_t DppChannelAlignment(const MarchConfig& m) { return m.block_shape_by_bits.at(8).c; }
/// Batches of a detection post-process are split by the PE count.
inline bool DppBatchByPeNum(const MarchConfig& m) { return m.dpp_config.dpp_flag_e; }
/// The element type of the anchor and exponent tables in hardware.
inline uint32_t DppTableElementType(const MarchConfig& m) { return m.dpp_config.dpp_value_d; }

}  // namespace qxdk
